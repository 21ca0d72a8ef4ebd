// text_xlate_port: text translation as the dispatcher reaches it.
#include "xlate/text_xlate.h"

#include "runtime/core/machine.h"

namespace {

const PsxXlatePort kPort = {
    text_xlate_on_dispatch,
};

} // namespace

const PsxXlatePort *text_xlate_machine_port() { return &kPort; }
