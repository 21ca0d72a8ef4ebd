// game_toml_edit: the textual [controller] upsert of game.toml. The text is edited line by line
// so comments and layout survive; the result is parsed before it replaces the file.
#include "runtime/config/game_toml_edit.h"

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "runtime/config/config_file.h"
#include "runtime/config/config_toml.h"

namespace fs = std::filesystem;

namespace VelmorathV4 {

// game.toml is a few hundred lines; a larger file is refused rather than rewritten.
static constexpr std::uintmax_t kMaxGameTomlBytes = 16u << 20;
static constexpr int kMaxEditNesting = 64;

// One line of the file: its text without the line ending, the ending itself ("\n", "\r\n" or ""
// for a last line without one), and whether it starts outside every multi-line string, array
// and inline table (only such lines can be headers or key lines).
struct Line {
    std::string text;
    std::string ending;
    bool top = true;
};

static size_t first_non_blank(const std::string &line)
{
    size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
        ++i;
    return i;
}

static bool starts_with_char(const Line &line, char c)
{
    const size_t i = first_non_blank(line.text);
    return line.top && i < line.text.size() && line.text[i] == c;
}

static bool is_blank(const std::string &line)
{
    return first_non_blank(line) == line.size();
}

// A top-level "[controller]" header: blanks inside the brackets and a quoted name are allowed
// as in TOML; a dotted name or an array header "[[...]]" is another table.
static bool is_controller_header(const Line &line)
{
    if (!starts_with_char(line, '['))
        return false;
    const std::string &t = line.text;
    const size_t open = t.find('[');
    if (open + 1 < t.size() && t[open + 1] == '[')
        return false;
    const size_t close = t.find(']', open);
    if (close == std::string::npos)
        return false;
    std::string name = t.substr(open + 1, close - open - 1);
    const size_t a = first_non_blank(name);
    size_t b = name.size();
    while (b > a && (name[b - 1] == ' ' || name[b - 1] == '\t'))
        --b;
    name = name.substr(a, b - a);
    return name == "controller" || name == "\"controller\"" || name == "'controller'";
}

static bool bare_key_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// True when line assigns key itself: a bare or quoted key, then blanks and '='. A dotted key
// that starts with it ("key.x = ") does not count.
static bool names_key(const std::string &line, const std::string &key)
{
    size_t i = first_non_blank(line);
    std::string name;
    if (i < line.size() && (line[i] == '"' || line[i] == '\'')) {
        const char q = line[i];
        const size_t close = line.find(q, i + 1);
        if (close == std::string::npos)
            return false;
        name = line.substr(i + 1, close - i - 1);
        if (q == '"' && name.find('\\') != std::string::npos)
            return false; // escapes are not decoded here; the read-back check catches a miss
        i = close + 1;
    } else {
        const size_t start = i;
        while (i < line.size() && bare_key_char(line[i]))
            ++i;
        name = line.substr(start, i - start);
    }
    if (name != key)
        return false;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
        ++i;
    return i < line.size() && line[i] == '=';
}

// Splits text into lines and marks which start at the top level. A small scanner: strings as TOML
// reads them (a multi-line string closes at a run of three to five quotes), comments, and the
// bracket depth of values.
static std::vector<Line> split_lines(const std::string &text)
{
    std::vector<Line> lines;
    int depth = 0;
    char in_string = 0; // the quote of an open multi-line string
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        Line line;
        line.top = depth == 0 && in_string == 0;
        if (nl == std::string::npos) {
            line.text = text.substr(start);
            nl = text.size();
        } else {
            line.text = text.substr(start, nl - start);
            line.ending.push_back('\n');
        }
        if (!line.text.empty() && line.text.back() == '\r' && !line.ending.empty()) {
            line.text.pop_back();
            line.ending.insert(line.ending.begin(), '\r'); // "\r\n"
        }
        const std::string &t = line.text;
        for (size_t i = 0; i < t.size(); ++i) {
            const char c = t[i];
            if (in_string) {
                if (in_string == '"' && c == '\\') {
                    ++i;
                    continue;
                }
                if (c != in_string)
                    continue;
                size_t run = 0;
                while (i + run < t.size() && t[i + run] == in_string)
                    ++run;
                if (run >= 3)
                    in_string = 0;
                i += run - 1;
                continue;
            }
            if (c == '#')
                break;
            if (c == '"' || c == '\'') {
                if (i + 2 < t.size() && t[i + 1] == c && t[i + 2] == c) {
                    in_string = c;
                    i += 2;
                    continue;
                }
                for (++i; i < t.size() && t[i] != c; ++i) {
                    if (c == '"' && t[i] == '\\')
                        ++i;
                }
                continue;
            }
            if (c == '[' || c == '{')
                ++depth;
            else if ((c == ']' || c == '}') && depth > 0)
                --depth;
        }
        lines.push_back(std::move(line));
        start = nl + 1;
    }
    return lines;
}

static std::string key_text(const std::string &key)
{
    for (const char c : key) {
        if (!bare_key_char(c))
            return cfg_toml_quote(key);
    }
    return key;
}

static std::string updated_text(const std::string &text, const std::string &key, const std::string &new_line)
{
    std::vector<Line> lines = split_lines(text);
    // New lines end as the file's lines do.
    const std::string eol = !lines.empty() && lines.front().ending == "\r\n" ? "\r\n" : "\n";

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
            out += eol;
        return out + eol + "[controller]" + eol + new_line + eol;
    }

    size_t end = header + 1;
    while (end < lines.size() && !starts_with_char(lines[end], '['))
        ++end;
    size_t last_filled = header;
    for (size_t i = header + 1; i < end; ++i) {
        if (!is_blank(lines[i].text))
            last_filled = i;
        if (!lines[i].top || starts_with_char(lines[i], '#'))
            continue;
        if (names_key(lines[i].text, key)) {
            lines[i].text = new_line;
            last_filled = lines.size(); // replaced
            break;
        }
    }
    // Blank lines closing the section stay after the new key.
    if (last_filled != lines.size()) {
        Line added{new_line, eol, true};
        if (lines[last_filled].ending.empty()) // the file's last line had no ending
            lines[last_filled].ending = eol, added.ending.clear();
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(last_filled + 1), added);
    }

    std::string out;
    for (const Line &line : lines)
        out += line.text + line.ending;
    return out;
}

// The edited text must parse and give key its new value; otherwise the reason.
static std::string check_result(const std::string &text, const fs::path &path, const std::string &key, bool value)
{
    try {
        const toml::value doc = cfg_parse_toml_text(text, path.string(), kMaxEditNesting);
        if (!doc.contains("controller") || !doc.at("controller").is_table())
            return "[controller] is not a table after the edit";
        const toml::value &table = doc.at("controller");
        if (!table.contains(key) || !table.at(key).is_boolean() || table.at(key).as_boolean() != value)
            return fmt::format("[controller] {} does not read back as {} after the edit", key, value);
    } catch (const std::exception &e) {
        return fmt::format("the edited text does not parse: {}", e.what());
    }
    return std::string();
}

bool upsert_game_toml_controller_bool(const fs::path &path, const char *key, bool value, std::string &err)
{
    if (!key || !*key) {
        err = path.string() + ": no key to set";
        return false;
    }
    std::string text;
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (st.type() != fs::file_type::not_found && !cfg_read_file(path, kMaxGameTomlBytes, text, err))
        return false;
    const std::string new_line = key_text(key) + " = " + (value ? "true" : "false");
    const std::string edited = updated_text(text, key, new_line);
    if (const std::string why = check_result(edited, path, key, value); !why.empty()) {
        err = fmt::format("{}: not changed: {}", path.string(), why);
        return false;
    }
    return cfg_write_file_replace(path, edited, err);
}

bool upsert_game_toml_controller_bool(const fs::path &path, const char *key, bool value)
{
    std::string err;
    if (upsert_game_toml_controller_bool(path, key, value, err))
        return true;
    std::fprintf(stderr, "velmorath: %s\n", err.c_str());
    return false;
}

} // namespace VelmorathV4
