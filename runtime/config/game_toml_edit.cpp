// game_toml_edit: the textual [controller] upsert of game.toml.
#include "runtime/config/game_toml_edit.h"

#include <cstring>
#include <string>
#include <vector>

#include "runtime/config/config_file.h"

namespace fs = std::filesystem;

namespace VelmorathV4 {

// game.toml is a few hundred lines; a larger file is refused rather than rewritten.
static constexpr std::uintmax_t kMaxGameTomlBytes = 16u << 20;

static size_t first_non_blank(const std::string &line)
{
    size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
        ++i;
    return i;
}

static bool starts_with_char(const std::string &line, char c)
{
    const size_t i = first_non_blank(line);
    return i < line.size() && line[i] == c;
}

static bool is_blank(const std::string &line)
{
    return first_non_blank(line) == line.size();
}

// "[controller]" exactly between the first '[' and the first ']'; text after ']' is ignored.
static bool is_controller_header(const std::string &line)
{
    if (!starts_with_char(line, '['))
        return false;
    const size_t open = line.find('[');
    const size_t close = line.find(']');
    return close != std::string::npos && line.compare(open + 1, close - open - 1, "controller") == 0 &&
           close - open - 1 == std::strlen("controller");
}

static bool names_key(const std::string &line, const std::string &key)
{
    const std::string rest = line.substr(first_non_blank(line));
    if (rest.compare(0, key.size(), key) != 0)
        return false;
    const std::string after = rest.substr(key.size());
    return after.compare(0, 2, " =") == 0 || after.compare(0, 1, "=") == 0;
}

// The current text, "" for a file that does not exist; false when it exists but cannot be read.
static bool read_existing(const fs::path &path, std::string &text)
{
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (st.type() == fs::file_type::not_found) {
        text.clear();
        return true;
    }
    if (ec)
        return false;
    std::string err;
    return cfg_read_file(path, kMaxGameTomlBytes, text, err);
}

static std::string updated_text(const std::string &text, const std::string &key, const std::string &new_line)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t nl = text.find('\n', start);
        std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
        if (nl == std::string::npos)
            break;
        start = nl + 1;
    }
    const bool final_newline = !text.empty() && text.back() == '\n';
    if (final_newline)
        lines.pop_back(); // the empty piece after the last newline

    size_t header = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
        if (is_controller_header(lines[i])) {
            header = i;
            break;
        }
    }
    if (header == lines.size()) {
        std::string out = text;
        if (!out.empty() && out.back() != '\n')
            out += '\n';
        return out + "\n[controller]\n" + new_line + "\n";
    }

    size_t end = header + 1;
    while (end < lines.size() && !starts_with_char(lines[end], '['))
        ++end;
    bool replaced = false;
    size_t last_filled = header;
    for (size_t i = header + 1; i < end; ++i) {
        if (!is_blank(lines[i]))
            last_filled = i;
        if (starts_with_char(lines[i], '#'))
            continue;
        if (names_key(lines[i], key)) {
            lines[i] = new_line;
            replaced = true;
            break;
        }
    }
    // Blank lines closing the section stay after the new key.
    if (!replaced)
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(last_filled + 1), new_line);

    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        out += lines[i];
        if (i + 1 < lines.size() || final_newline)
            out += '\n';
    }
    return out;
}

bool upsert_game_toml_controller_bool(const fs::path &path, const char *key, bool value)
{
    if (!key || !*key)
        return false;
    std::string text;
    if (!read_existing(path, text))
        return false;
    const std::string new_line = std::string(key) + " = " + (value ? "true" : "false");
    std::string err;
    return cfg_write_file_replace(path, updated_text(text, key, new_line), err);
}

} // namespace VelmorathV4
