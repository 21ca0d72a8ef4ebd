// iso_reader_chd: CHD storage of PS1::ISOReader. Until the CHD decoder lands, CHD images are
// refused with a clear message.
#include "devices/cdrom/iso_reader.h"
#include "devices/cdrom/iso_reader_chd.h"

namespace PS1 {

uint32_t chd_total_frames(const CHDState &chd)
{
    return chd.total_frames;
}

size_t chd_user_data_offset(int mode)
{
    return mode <= static_cast<int>(CHDTrackMode::mode1_raw) ? 16 : 24;
}

bool ISOReader::OpenChd(const std::string &path, std::string &err)
{
    err = path + ": CHD images are not supported by this build";
    return false;
}

bool ISOReader::ReadChdRaw(uint32_t, uint8_t *, int *)
{
    return false;
}

} // namespace PS1
