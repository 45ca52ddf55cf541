/* The game description: one statement per line, '#' starts a comment,
 * texts in double quotes with \n, \t, \\, \" and \xHH escapes.
 *
 *   npdm name "Demo" | npdm priority 44 | npdm core 0 | npdm stack 0x100000
 *   romfs <path> text "<contents>"  |  romfs <path> from <file>
 *   module <name>                      the statements below belong to it
 *   compress text rodata data          segments stored as LZ4 blocks
 *   function <name> <size> [local] [at <offset>]
 *   object <name> rodata|data|bss <size> [local] [at <offset>] [u64 N | u32 N | text "s" | ptr sym[+N]]...
 *   (`at` pins a symbol to an offset from the module's start, as a game's
 *   fixed addresses are; it must not lie before what precedes it)
 *   import <name> [weak] [call] [data] (call when neither is given)
 *   init <function> | fini <function>
 *   init_array <function>... | fini_array <function>...
 */
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "tools/nsotool/nsotool.h"

namespace {

// One piece of a statement line. quoted records whether it came from double quotes, so a quoted
// "local" or "at" is never read as a keyword, and a quoted text is never taken as a number or a
// name.
struct token {
    std::string text;
    bool quoted;
};

// Splits one line into tokens and appends them to out. Spaces, tabs and carriage returns separate
// words, '#' outside quotes ends the line, and a quoted text becomes one token with its escapes
// decoded. On false, why holds the reason and out may already hold the tokens before the fault.
bool tokenize(const std::string &line, std::vector<token> *out, std::string *why)
{
    size_t i = 0;
    while (i < line.size()) {
        char c = line[i];
        if (c == ' ' || c == '\t' || c == '\r') {
            i++;
            continue;
        }
        // '#' starts a comment only here, between tokens; inside quotes it is kept as text.
        if (c == '#') break;
        if (c != '"') {
            size_t j = i;
            while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r' && line[j] != '#') j++;
            out->push_back({line.substr(i, j - i), false});
            i = j;
            continue;
        }
        std::string s;
        // i starts just past the opening quote, and the loop is left only through the closing
        // quote or an error.
        for (i++;; i++) {
            if (i >= line.size()) {
                *why = "unterminated text";
                return false;
            }
            c = line[i];
            if (c == '"') break;
            if (c != '\\') {
                s.push_back(c);
                continue;
            }
            // A backslash as the last character leaves nothing to escape, so the text counts as
            // unterminated.
            if (++i >= line.size()) {
                *why = "unterminated text";
                return false;
            }
            switch (line[i]) {
            case 'n': s.push_back('\n'); break;
            case 't': s.push_back('\t'); break;
            case '\\': s.push_back('\\'); break;
            case '"': s.push_back('"'); break;
            case 'x': {
                // Both digits are checked before strtoul, so "\x4" followed by a quote fails
                // instead of reading one digit. "\x41" adds the byte 0x41, and i moves onto the
                // second digit.
                if (i + 2 >= line.size() || !isxdigit((unsigned char)line[i + 1]) ||
                    !isxdigit((unsigned char)line[i + 2])) {
                    *why = "\\x needs two hexadecimal digits";
                    return false;
                }
                s.push_back((char)std::strtoul(line.substr(i + 1, 2).c_str(), nullptr, 16));
                i += 2;
                break;
            }
            default: *why = std::string("unknown escape \\") + line[i]; return false;
            }
        }
        out->push_back({s, true});
        // Steps past the closing quote; the next character may start another token directly.
        i++;
    }
    return true;
}

// Reads an unsigned number no larger than max into v. strtoull with base 0 takes decimal, 0x hex
// and leading-0 octal, so "0x100000" is 1048576 and "010" is 8. Signs are refused first because
// strtoull would accept "-1" and wrap it to the largest value. errno catches values over 64 bits,
// and *end catches trailing characters such as "12k".
bool number(const token &t, uint64_t max, uint64_t *v, std::string *why)
{
    if (t.quoted || t.text.empty() || t.text[0] == '-' || t.text[0] == '+') {
        *why = "'" + t.text + "' is not a number";
        return false;
    }
    // Cleared first because strtoull sets errno only on failure and never resets it.
    errno = 0;
    char *end = nullptr;
    unsigned long long n = std::strtoull(t.text.c_str(), &end, 0);
    if (errno || *end) {
        *why = "'" + t.text + "' is not a number";
        return false;
    }
    if (n > max) {
        *why = t.text + " is too large";
        return false;
    }
    *v = n;
    return true;
}

// A name is any nonempty unquoted token; its characters are not checked here.
bool plain_name(const token &t, std::string *why)
{
    if (t.quoted || t.text.empty()) {
        *why = "a name is expected";
        return false;
    }
    return true;
}

/* An optional `at <offset>` at tk[*i]. */
bool placement(const std::vector<token> &tk, size_t *i, nsotool_symbol *s, std::string *why)
{
    // A missing `at` is not an error: i is left unchanged and the symbol stays unfixed.
    if (*i >= tk.size() || tk[*i].quoted || tk[*i].text != "at") return true;
    if (*i + 1 >= tk.size()) {
        *why = "at needs an offset";
        return false;
    }
    // The offset may be up to 0xFFFFFFFF. Marking the symbol fixed makes the layout use this
    // offset instead of the next aligned one.
    if (!number(tk[*i + 1], 0xFFFFFFFF, &s->offset, why)) return false;
    s->fixed = true;
    *i += 2;
    return true;
}

// Fills s from tk[2] on; the caller sets the kind and name. It reads the section, a size up to
// 0x40000000, an optional local and at, then pairs of value kind and argument, kept in order.
// Section numbers 1 to 3 (rodata, data, bss) also index the image builder's section table.
bool parse_object(const std::vector<token> &tk, nsotool_symbol *s, std::string *why)
{
    if (tk.size() < 4) {
        *why = "object <name> rodata|data|bss <size> [local] [values]";
        return false;
    }
    const std::string &sec = tk[2].text;
    if (sec == "rodata") s->section = 1;
    else if (sec == "data") s->section = 2;
    else if (sec == "bss") s->section = 3;
    else {
        *why = "unknown section '" + sec + "'";
        return false;
    }
    if (!number(tk[3], 0x40000000, &s->size, why)) return false;
    size_t i = 4;
    if (i < tk.size() && !tk[i].quoted && tk[i].text == "local") {
        s->local = true;
        i++;
    }
    if (!placement(tk, &i, s, why)) return false;
    // Each value takes two tokens, so a lone last token is reported as missing its argument.
    while (i < tk.size()) {
        nsotool_value v;
        const std::string &k = tk[i].text;
        if (i + 1 >= tk.size()) {
            *why = "value '" + k + "' needs an argument";
            return false;
        }
        const token &arg = tk[i + 1];
        if (k == "u64" || k == "u32") {
            v.kind = k == "u64" ? nsotool_value::U64 : nsotool_value::U32;
            // u64 allows the full 64-bit range; u32 allows at most 0xFFFFFFFF.
            if (!number(arg, k == "u64" ? ~0ull : 0xFFFFFFFFull, &v.number, why)) return false;
        } else if (k == "text") {
            v.kind = nsotool_value::TEXT;
            // The token's text is used as is, quoted or not; a quoted one may carry escaped bytes.
            v.text = arg.text;
        } else if (k == "ptr") {
            v.kind = nsotool_value::PTR;
            // The symbol ends at the first '+' or '-', so "table+0x10" gives table with addend 16
            // and "table-8" gives addend -8. Without a sign the addend keeps its default.
            size_t sign = arg.text.find_first_of("+-");
            v.text = arg.text.substr(0, sign);
            if (v.text.empty()) {
                *why = "ptr needs a symbol";
                return false;
            }
            if (sign != std::string::npos) {
                uint64_t n;
                // The part after the sign is read as an unquoted token and limited to 0x7FFFFFFF,
                // so either sign fits the addend.
                if (!number({arg.text.substr(sign + 1), false}, 0x7FFFFFFF, &n, why)) return false;
                v.addend = arg.text[sign] == '-' ? -(int64_t)n : (int64_t)n;
            }
        } else {
            *why = "unknown value kind '" + k + "'";
            return false;
        }
        s->values.push_back(v);
        i += 2;
    }
    return true;
}

// Applies one tokenized, nonempty line to g; line is the source line number, kept with each module
// for later messages. Statements other than npdm, romfs and module go to the last module declared,
// so their order in the file decides which module owns them.
bool statement(const std::vector<token> &tk, nsotool_game *g, std::string *why, int line)
{
    const std::string &kw = tk[0].text;
    if (kw == "npdm") {
        if (tk.size() != 3) {
            *why = "npdm name|priority|core|stack <value>";
            return false;
        }
        const std::string &key = tk[1].text;
        uint64_t n = 0;
        if (key == "name") {
            // At most 15 characters, so the name fits the built npdm's 16-byte field with a
            // terminating zero.
            if (tk[2].text.empty() || tk[2].text.size() > 15) {
                *why = "the npdm name has 1 to 15 characters";
                return false;
            }
            g->npdm.name = tk[2].text;
        } else if (key == "priority") {
            // Priority must lie between 0 and 63.
            if (!number(tk[2], 63, &n, why)) return false;
            g->npdm.priority = (uint8_t)n;
        } else if (key == "core") {
            if (!number(tk[2], 255, &n, why)) return false;
            g->npdm.core = (uint8_t)n;
        } else if (key == "stack") {
            if (!number(tk[2], 0xFFFFFFFF, &n, why)) return false;
            g->npdm.stack = (uint32_t)n;
        } else {
            *why = "unknown npdm field '" + key + "'";
            return false;
        }
        return true;
    }
    if (kw == "romfs") {
        // Exactly four tokens are required. The path is checked only when the game is written, not
        // here.
        if (tk.size() != 4 || (tk[2].text != "text" && tk[2].text != "from")) {
            *why = "romfs <path> text \"...\" | romfs <path> from <file>";
            return false;
        }
        nsotool_romfs_entry e;
        e.path = tk[1].text;
        // Only one of text and source is set; an empty source marks inline text.
        if (tk[2].text == "text") e.text = tk[3].text;
        else e.source = tk[3].text;
        g->romfs.push_back(e);
        return true;
    }
    if (kw == "module") {
        if (tk.size() != 2 || !plain_name(tk[1], why)) return false;
        // The name becomes a file name inside exefs, so separators and the dot names are refused.
        if (tk[1].text.find('/') != std::string::npos || tk[1].text == "." || tk[1].text == "..") {
            *why = "a module name is a plain file name";
            return false;
        }
        // Module names must be unique, since each module is written to its own file.
        for (const auto &m : g->modules)
            if (m.name == tk[1].text) {
                *why = "module " + m.name + " is described twice";
                return false;
            }
        nsotool_module_desc m;
        m.name = tk[1].text;
        m.line = line;
        g->modules.push_back(m);
        return true;
    }
    // Every remaining statement needs a current module.
    if (g->modules.empty()) {
        *why = "'" + kw + "' outside a module";
        return false;
    }
    // Statements after a module line belong to that module until the next module line.
    nsotool_module_desc &m = g->modules.back();
    if (kw == "compress") {
        // Flags only accumulate across compress statements; "none" is accepted but clears nothing.
        for (size_t i = 1; i < tk.size(); i++) {
            const std::string &s = tk[i].text;
            if (s == "text") m.compress |= NSOTOOL_SEG_TEXT;
            else if (s == "rodata") m.compress |= NSOTOOL_SEG_RODATA;
            else if (s == "data") m.compress |= NSOTOOL_SEG_DATA;
            else if (s != "none") {
                *why = "unknown segment '" + s + "'";
                return false;
            }
        }
        return true;
    }
    if (kw == "function") {
        if (tk.size() < 3 || !plain_name(tk[1], why)) {
            // why is empty unless plain_name has already explained the failure, so the more
            // specific reason is kept.
            if (why->empty()) *why = "function <name> <size> [local] [at <offset>]";
            return false;
        }
        nsotool_symbol s;
        s.name = tk[1].text;
        s.kind = nsotool_symbol::FUNCTION;
        // Function sizes may be up to 0x10000000.
        if (!number(tk[2], 0x10000000, &s.size, why)) return false;
        size_t i = 3;
        if (i < tk.size() && !tk[i].quoted && tk[i].text == "local") {
            s.local = true;
            i++;
        }
        if (!placement(tk, &i, &s, why)) return false;
        // Anything after local and at is refused, so the order is fixed: size, then local, then
        // at.
        if (i < tk.size()) {
            *why = "unknown function flag '" + tk[i].text + "'";
            return false;
        }
        m.symbols.push_back(s);
        return true;
    }
    if (kw == "object") {
        nsotool_symbol s;
        s.kind = nsotool_symbol::OBJECT;
        if (tk.size() < 2 || !plain_name(tk[1], why)) return false;
        s.name = tk[1].text;
        if (!parse_object(tk, &s, why)) return false;
        m.symbols.push_back(s);
        return true;
    }
    if (kw == "import") {
        if (tk.size() < 2 || !plain_name(tk[1], why)) return false;
        nsotool_symbol s;
        s.kind = nsotool_symbol::IMPORT;
        s.name = tk[1].text;
        for (size_t i = 2; i < tk.size(); i++) {
            const std::string &f = tk[i].text;
            if (f == "weak") s.weak = true;
            else if (f == "call") s.call = true;
            else if (f == "data") s.data = true;
            else {
                *why = "unknown import flag '" + f + "'";
                return false;
            }
        }
        // An import with neither flag gets call, the default the description syntax names.
        if (!s.call && !s.data) s.call = true;
        m.symbols.push_back(s);
        return true;
    }
    // init and fini take exactly one name. A later statement replaces the earlier one, and whether
    // the name is a function is checked only when the image is built.
    if (kw == "init" || kw == "fini") {
        if (tk.size() != 2 || !plain_name(tk[1], why)) {
            if (why->empty()) *why = kw + " <function>";
            return false;
        }
        (kw == "init" ? m.init : m.fini) = tk[1].text;
        return true;
    }
    if (kw == "init_array" || kw == "fini_array") {
        // Names are appended, so several init_array statements build one list in file order.
        auto &list = kw == "init_array" ? m.init_array : m.fini_array;
        for (size_t i = 1; i < tk.size(); i++) {
            if (!plain_name(tk[i], why)) return false;
            list.push_back(tk[i].text);
        }
        return true;
    }
    *why = "unknown statement '" + kw + "'";
    return false;
}

}  // namespace

// Parses the description text line by line into out. On the first failing line, err gets "line N:
// reason" and out is left untouched, because the game is built in a local and moved only on
// success. A description without any module is refused.
bool nsotool_parse_game(const std::string &text, nsotool_game *out, std::string *err)
{
    nsotool_game g;
    size_t start = 0;
    int line = 0;
    // The test uses <= so that a last line without a trailing newline is still read. A trailing
    // newline yields one extra empty line, which has no tokens and is skipped. Empty text is one
    // empty line and then fails for having no module.
    while (start <= text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        std::string s = text.substr(start, nl - start);
        start = nl + 1;
        // Lines are counted from 1 for messages.
        line++;
        std::vector<token> tk;
        std::string why;
        if (!tokenize(s, &tk, &why) || (!tk.empty() && !statement(tk, &g, &why, line))) {
            *err = "line " + std::to_string(line) + ": " + why;
            return false;
        }
    }
    if (g.modules.empty()) {
        *err = "the description has no module";
        return false;
    }
    *out = std::move(g);
    return true;
}
