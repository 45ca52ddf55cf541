// Writer and reader of the capture folder. The reader walks the same printf
// formats the writer uses, so a change to a line's form changes both.
#include "tools/ombrel/ombrel_trace.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

// Expands the piece list once more, so the rows are in the enum's order and
// ombrel_pieces[OMBREL_X] is the row for X; #id gives the name string and a parent of NONE becomes
// OMBREL_NONE.
const ombrel_piece_info ombrel_pieces[OMBREL_PIECE_COUNT] = {
#define OMBREL_PIECE_ROW(id, role, parent, fmt, parts) {#id, OMBREL_ROLE_##role, OMBREL_##parent, fmt, parts},
    OMBREL_TRACE_PIECES(OMBREL_PIECE_ROW)
#undef OMBREL_PIECE_ROW
};

// FNV-1a over the bytes: each byte is xored in, then the state is multiplied. An empty input
// hashes to OMBREL_HASH_START itself.
uint64_t ombrel_hash(const void *data, size_t n)
{
    const unsigned char *p = static_cast<const unsigned char *>(data);
    uint64_t h = OMBREL_HASH_START;
    for (size_t i = 0; i < n; i++) {
        h ^= p[i];
        h *= 0x100000001B3ull;
    }
    return h;
}

std::string ombrel_dump(const std::string &folder, const char *prefix, const char *ext,
                        const void *data, size_t n)
{
    char name[64];
    // The name is prefix, 16 lowercase hex digits, then ext. For example, "cs_" + hash + ".dxil"
    // is 24 characters. A longer result is cut to 63 by snprintf. ombrel_dump_check accepts a name
    // only if its first '_' sits just before the digits.
    snprintf(name, sizeof name, "%s%016llx%s", prefix, (unsigned long long)ombrel_hash(data, n), ext);
    std::string path = folder + "/" + name;
    // A file already carrying this name is taken to hold the same bytes, because the name comes
    // from the hash. Its contents are not compared or rewritten.
    if (FILE *old = fopen(path.c_str(), "rb")) {
        fclose(old);
        return name;
    }
    if (FILE *f = fopen(path.c_str(), "wb")) {
        // With n == 0 an empty file is created; its name carries the hash of no bytes.
        if (n)
            fwrite(data, 1, n, f);
        fclose(f);
    }
    return name;
}

bool ombrel_trace_open(ombrel_trace *t, const std::string &folder, std::string *err)
{
    // An existing path of any kind passes here as EEXIST. If it is not a directory, the fopen
    // below fails and reports it.
    if (mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
        *err = "cannot create " + folder + ": " + strerror(errno);
        return false;
    }
    std::string path = folder + "/trace.txt";
    // "w" truncates a trace.txt left by an earlier run in the same folder.
    FILE *f = fopen(path.c_str(), "w");
    if (!f) {
        *err = "cannot create " + path + ": " + strerror(errno);
        return false;
    }
    // The 1 MiB (1048576-byte) buffer is handed to setvbuf before any output, as stdio requires.
    // If malloc fails, the stream keeps its default buffer.
    t->buf = static_cast<char *>(malloc(1u << 20));
    if (t->buf)
        setvbuf(f, t->buf, _IOFBF, 1u << 20);
    t->f = f;
    t->folder = folder;
    return true;
}

void ombrel_trace_close(ombrel_trace *t)
{
    if (t->f)
        fclose(t->f);
    // The buffer is freed only after fclose, because the stream writes through it until it is
    // closed.
    free(t->buf);
    t->f = nullptr;
    t->buf = nullptr;
}

void ombrel_trace_vput(ombrel_trace *t, ombrel_piece piece, va_list ap)
{
    if (!t->f)
        return;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The format comes from the table, so the arguments must match that piece's conversions. No
    // newline is written: a caller puts a LINE or SUB piece, any number of PART pieces, then
    // ombrel_trace_eol.
    vfprintf(t->f, ombrel_pieces[piece].format, ap);
#pragma GCC diagnostic pop
}

void ombrel_trace_put(ombrel_trace *t, ombrel_piece piece, ...)
{
    va_list ap;
    va_start(ap, piece);
    ombrel_trace_vput(t, piece, ap);
    va_end(ap);
}

void ombrel_trace_eol(ombrel_trace *t)
{
    if (t->f)
        fputc('\n', t->f);
}

// text must not contain a newline, or the reader sees the rest as a separate, unknown line.
void ombrel_trace_mark(ombrel_trace *t, const char *text)
{
    if (!t->f)
        return;
    ombrel_trace_put(t, OMBREL_MARK, text);
    ombrel_trace_eol(t);
    // Flushes so that everything written up to the mark is in the file at this point, despite the
    // large buffer.
    fflush(t->f);
}

// ---- Reader ----

int64_t ombrel_trace_line::num(size_t k) const { return k < fields.size() ? fields[k].i : 0; }
// Like num, an index past the fields gives 0 rather than failing.
uint64_t ombrel_trace_line::unum(size_t k) const { return k < fields.size() ? fields[k].u : 0; }
const std::string &ombrel_trace_line::text(size_t k) const
{
    // A static empty string, so the returned reference stays valid when k is out of range.
    static const std::string none;
    return k < fields.size() ? fields[k].s : none;
}
std::string ombrel_trace_line::data() const
{
    // Only the first DATA part is returned, and it is the only dump name ombrel_trace_read checks
    // for this line.
    for (const ombrel_part &p : parts)
        if (p.piece == OMBREL_DATA && !p.fields.empty())
            return p.fields[0].s;
    return "";
}
bool ombrel_trace_line::has_part(int piece) const
{
    for (const ombrel_part &p : parts)
        if (p.piece == piece)
            return true;
    return false;
}

namespace {

// Both cases are accepted, although the writer prints lowercase.
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Where the free text of a piece's final "%s" stops: before the last of the
// allowed parts' fixed openings (" data=") found in the rest, else at the end.
size_t text_end(const std::string &s, size_t pos, const char *parts)
{
    // Example: for TABLE_ENTRY the parts are "DATA|NOT_CPU", and both leads start with " data=".
    // In "    [0] a b data=x.bin", rfind finds the last " data=", so the text is "a b". Earlier "
    // data=" inside the text stays part of it.
    size_t end = s.size();
    if (!*parts)
        return end;
    for (int k = 0; k < OMBREL_PIECE_COUNT; k++) {
        // strstr matches a name anywhere in the list, not only as a whole '|'-separated entry.
        if (!strstr(parts, ombrel_pieces[k].name))
            continue;
        const char *fmt = ombrel_pieces[k].format;
        const char *pct = strchr(fmt, '%');
        std::string lead(fmt, pct ? size_t(pct - fmt) : strlen(fmt));
        // A part whose format starts with a conversion, like ROOT_VIEW, has no fixed opening to
        // search for.
        if (lead.empty())
            continue;
        size_t at = s.rfind(lead);
        if (at != std::string::npos && at >= pos && at < end)
            end = at;
    }
    return end;
}

// Scans s from *pos against one printf format. On success appends the fields
// and moves *pos past the text; on failure sets *why and leaves *pos at the
// column where the text stopped following the format.
bool scan(const std::string &s, size_t *pos, const char *fmt, bool rest_text, const char *parts,
          std::vector<ombrel_field> *out, std::string *why)
{
    size_t p = *pos;
    for (const char *f = fmt; *f; f++) {
        if (*f != '%') {
            // Literal format characters, including spaces, must match exactly one for one.
            if (p >= s.size() || s[p] != *f) {
                *pos = p;
                *why = std::string("expected '") + f + "'";
                return false;
            }
            p++;
            continue;
        }
        // Only a '0' flag, a decimal width and any number of 'l' modifiers are understood. For
        // example, "%016llx" gives zero, width 16 and conversion 'x'.
        f++;
        bool zero = false;
        if (*f == '0') {
            zero = true;
            f++;
        }
        int width = 0;
        while (is_digit(*f))
            width = width * 10 + (*f++ - '0');
        while (*f == 'l')
            f++;
        ombrel_field v;
        v.conv = *f;
        size_t start = p;
        switch (*f) {
        case 'd':
        case 'u': {
            bool neg = *f == 'd' && p < s.size() && s[p] == '-';
            if (neg)
                p++;
            size_t digits = p;
            // At most 20 digits are taken; further digits are left in place and make the next
            // literal fail. Values past 2^64-1 are clamped by strtoull.
            while (p < s.size() && is_digit(s[p]) && p - digits < 20)
                p++;
            if (p == digits) {
                *pos = start;
                *why = *f == 'd' ? "expected a number" : "expected an unsigned number";
                return false;
            }
            uint64_t u = strtoull(s.substr(digits, p - digits).c_str(), nullptr, 10);
            // A negative value is stored by wraparound: "-5" gives u = 2^64-5, and i reads the
            // same bits back as -5.
            v.u = neg ? uint64_t(0) - u : u;
            v.i = int64_t(v.u);
            break;
        }
        case 'x':
        case 'p': {
            if (*f == 'p') {
                // "(nil)" is read as a null pointer, value 0.
                if (s.compare(p, 5, "(nil)") == 0) {
                    p += 5;
                    v.conv = 'u';
                    break;
                }
                if (s.compare(p, 2, "0x") != 0) {
                    *pos = p;
                    *why = "expected a pointer";
                    return false;
                }
                p += 2;
            }
            size_t digits = p;
            // With a zero-padded width the digit count must equal the width exactly: "%08x" needs
            // 8 digits and "%016llx" needs 16. A plain "%x" takes 1 to 16 digits.
            size_t max = zero && width ? size_t(width) : 16;
            while (p < s.size() && is_hex(s[p]) && p - digits < max)
                p++;
            if (p == digits || (zero && width && p - digits != size_t(width))) {
                *pos = start;
                *why = zero && width ? "expected " + std::to_string(width) + " hexadecimal digits"
                                     : std::string("expected a hexadecimal number");
                return false;
            }
            v.u = strtoull(s.substr(digits, p - digits).c_str(), nullptr, 16);
            v.i = int64_t(v.u);
            // Hex and pointer fields are reported as unsigned.
            v.conv = 'u';
            break;
        }
        case 'g': {
            // The number is the whole token up to the next space, and strtod must consume all of
            // it. "1.5x" fails, while forms like "inf" that strtod accepts pass.
            size_t tok = p;
            while (tok < s.size() && s[tok] != ' ')
                tok++;
            std::string word = s.substr(p, tok - p);
            char *end = nullptr;
            v.f = word.empty() ? 0 : strtod(word.c_str(), &end);
            if (word.empty() || *end) {
                *pos = p;
                *why = "expected a decimal number";
                return false;
            }
            p = tok;
            break;
        }
        case 's': {
            size_t end;
            // Only a line's own final "%s" may contain spaces, ending where text_end decides.
            // Every other "%s", including all of those in parts, stops at a space or ']'.
            if (rest_text && f[1] == 0) {
                end = text_end(s, p, parts);
            } else {
                end = p;
                while (end < s.size() && s[end] != ' ' && s[end] != ']')
                    end++;
            }
            if (end == p) {
                *pos = p;
                *why = "expected text";
                return false;
            }
            v.s = s.substr(p, end - p);
            p = end;
            break;
        }
        // Any conversion other than d, u, x, p, g and s makes every line of that piece fail to
        // parse.
        default:
            *pos = p;
            *why = "bad format in the piece table";
            return false;
        }
        out->push_back(std::move(v));
    }
    *pos = p;
    return true;
}

// Fixed text before the first conversion.
bool lead_matches(const std::string &s, const char *fmt)
{
    const char *pct = strchr(fmt, '%');
    // n is the fixed text before the first '%'. An empty lead matches any non-empty line.
    size_t n = pct ? size_t(pct - fmt) : strlen(fmt);
    // "  param " opens two sub-lines; they are told apart by their parent.
    return s.compare(0, n, fmt, n) == 0 && (n > 0 || !s.empty());
}

bool fail(std::string *err, const char *name, int lineno, const std::string &why)
{
    *err = std::string(name) + ":" + std::to_string(lineno) + ": " + why;
    return false;
}

// The piece that opens a line, given the pieces of the enclosing lines.
int classify(const std::string &s, const std::vector<int> &open)
{
    // Indentation only rules out LINE pieces here; SUB leads carry their own spaces.
    bool indented = !s.empty() && s[0] == ' ';
    for (int k = 0; k < OMBREL_PIECE_COUNT; k++) {
        const ombrel_piece_info &pi = ombrel_pieces[k];
        if (pi.role == OMBREL_ROLE_PART)
            continue;
        if (pi.role == OMBREL_ROLE_LINE && indented)
            continue;
        // The parent may be anywhere in the open chain, not only on top. This lets a second "
        // param" follow a table entry.
        if (pi.role == OMBREL_ROLE_SUB) {
            bool parent_open = false;
            for (int o : open)
                parent_open |= o == pi.parent;
            if (!parent_open)
                continue;
        }
        // The first matching row in table order wins, so the table's order decides between pieces
        // with the same lead.
        if (!lead_matches(s, pi.format))
            continue;
        if (pi.role == OMBREL_ROLE_LINE) {
            // The kind word must end at a space: "MARKER" is not a MARK.
            size_t n = strlen(pi.name);
            if (s.compare(0, n, pi.name) == 0 && (s.size() == n || s[n] == ' '))
                return k;
            continue;
        }
        return k;
    }
    return OMBREL_NONE;
}

std::string first_word(const std::string &s)
{
    size_t b = s.find_first_not_of(' ');
    if (b == std::string::npos)
        return "";
    size_t e = s.find(' ', b);
    // Capped at 40 characters to keep error messages short.
    return s.substr(b, (e == std::string::npos ? s.size() : e) - b).substr(0, 40);
}

}  // namespace

bool ombrel_trace_parse(const std::string &text, std::vector<ombrel_trace_line> *lines,
                        std::string *err, const char *name)
{
    // lines is cleared even when parsing later fails, leaving the lines read before the bad one.
    lines->clear();
    // open[k] = index of the innermost open line at nesting depth k.
    std::vector<int> open_piece;
    std::vector<int> open_index;
    size_t at = 0;
    int lineno = 0;
    while (at < text.size()) {
        lineno++;
        size_t nl = text.find('\n', at);
        // The last line must end with '\n'. An empty text parses to no lines.
        if (nl == std::string::npos)
            return fail(err, name, lineno, "truncated line (no end of line)");
        std::string s = text.substr(at, nl - at);
        at = nl + 1;
        if (s.find('\0') != std::string::npos)
            return fail(err, name, lineno, "NUL byte in a line");
        if (!s.empty() && s.back() == '\r')
            return fail(err, name, lineno, "carriage return at end of line");

        int piece = classify(s, open_piece);
        if (piece == OMBREL_NONE) {
            if (!s.empty() && s[0] == ' ')
                return fail(err, name, lineno,
                            "indented line '" + first_word(s) + "' outside a record that can hold it");
            return fail(err, name, lineno, "unknown line kind '" + first_word(s) + "'");
        }
        const ombrel_piece_info &pi = ombrel_pieces[piece];
        ombrel_trace_line line;
        line.piece = piece;
        line.lineno = lineno;
        size_t pos = 0;
        std::string why;
        // The line's own format is scanned from column 0. The column in the message is 1-based.
        if (!scan(s, &pos, pi.format, true, pi.parts, &line.fields, &why))
            return fail(err, name, lineno,
                        std::string(pi.name) + ": " + why + " at column " + std::to_string(pos + 1));
        // Each remaining stretch must be one allowed part. Parts are tried in table order, not
        // list order. That is why NOT_CPU, which comes before DATA in the table, claims "
        // data=(not CPU visible)" before DATA's "%s" could take " data=(not".
        while (pos < s.size()) {
            bool matched = false;
            for (int k = 0; k < OMBREL_PIECE_COUNT && !matched; k++) {
                const ombrel_piece_info &part = ombrel_pieces[k];
                if (part.role != OMBREL_ROLE_PART)
                    continue;
                // Whole names only: "DATA" must not match inside "NOT_CPU|DATA_X".
                std::string list = std::string("|") + pi.parts + "|";
                if (list.find(std::string("|") + part.name + "|") == std::string::npos)
                    continue;
                size_t p = pos;
                ombrel_part got;
                got.piece = k;
                std::string w;
                // p > pos ensures each part consumes text, so the loop cannot spin. A failed try
                // discards got with whatever fields it collected.
                if (scan(s, &p, part.format, false, "", &got.fields, &w) && p > pos) {
                    line.parts.push_back(std::move(got));
                    pos = p;
                    matched = true;
                }
            }
            if (!matched)
                return fail(err, name, lineno,
                            std::string(pi.name) + ": unexpected text '" + s.substr(pos, 40) +
                                "' at column " + std::to_string(pos + 1));
        }

        // Nesting: a LINE closes everything; a SUB closes down to its parent.
        if (pi.role == OMBREL_ROLE_LINE) {
            // A LINE closes every open record and becomes the only open one.
            open_piece.assign(1, piece);
            open_index.assign(1, int(lines->size()));
        } else {
            // classify already checked that the parent is open, so popping stops at it and back()
            // is valid. For example, in ROOTSIG, param 0, param 1, the second param pops the first
            // and gets the ROOTSIG line as its parent.
            while (!open_piece.empty() && open_piece.back() != pi.parent) {
                open_piece.pop_back();
                open_index.pop_back();
            }
            line.parent = open_index.back();
            open_piece.push_back(piece);
            open_index.push_back(int(lines->size()));
        }
        lines->push_back(std::move(line));
    }
    return true;
}

bool ombrel_dump_check(const std::string &folder, const std::string &name, std::string *err)
{
    // "<prefix>_<16 hex digits>.<ext>"
    size_t us = name.find('_');
    size_t dot = name.rfind('.');
    // The first '_' must be followed by exactly 16 characters and then the last '.'. For example,
    // in "cs_" + 16 digits + ".dxil", the '_' is at 2 and the '.' is at 19. A '/' is refused, so
    // the name is one file directly inside folder.
    if (us == std::string::npos || dot == std::string::npos || dot != us + 17 ||
        name.find('/') != std::string::npos) {
        *err = "dump name '" + name + "' is not <kind>_<16 hexadecimal digits>.<ext>";
        return false;
    }
    std::string hex = name.substr(us + 1, 16);
    for (char c : hex)
        if (!is_hex(c)) {
            *err = "dump name '" + name + "' is not <kind>_<16 hexadecimal digits>.<ext>";
            return false;
        }
    std::string path = folder + "/" + name;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) {
        *err = "dump " + path + " is missing: " + strerror(errno);
        return false;
    }
    std::string bytes;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        bytes.append(buf, n);
    fclose(f);
    // The digits are the expected hash; 16 hex digits always fit in 64 bits.
    uint64_t want = strtoull(hex.c_str(), nullptr, 16);
    uint64_t got = ombrel_hash(bytes.data(), bytes.size());
    if (got != want) {
        char msg[128];
        // The message gives the hash actually computed, so it can be compared with the name.
        snprintf(msg, sizeof msg, "dump %s: contents hash to %016llx", name.c_str(), (unsigned long long)got);
        *err = msg;
        return false;
    }
    return true;
}

bool ombrel_trace_read(const std::string &folder, std::vector<ombrel_trace_line> *lines,
                       std::string *err)
{
    std::string path = folder + "/trace.txt";
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) {
        *err = "cannot open " + path + ": " + strerror(errno);
        return false;
    }
    std::string text;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    fclose(f);
    // Dumps are checked only after the whole text parses, so a format error is reported before any
    // missing dump.
    if (!ombrel_trace_parse(text, lines, err, path.c_str()))
        return false;
    // The dumps named by the records.
    for (const ombrel_trace_line &l : *lines) {
        std::vector<std::string> names;
        char name[64];
        // Field 1 of PSO is the cs hash. A zero hash means no shader dump is expected, while
        // ROOTSIG's hash is checked even when zero.
        if (l.piece == OMBREL_PSO && l.unum(1)) {
            snprintf(name, sizeof name, "cs_%016llx.dxil", (unsigned long long)l.unum(1));
            names.push_back(name);
        }
        if (l.piece == OMBREL_ROOTSIG) {
            snprintf(name, sizeof name, "root_%016llx.bin", (unsigned long long)l.unum(1));
            names.push_back(name);
        }
        if (!l.data().empty())
            names.push_back(l.data());
        for (const std::string &d : names) {
            std::string why;
            if (!ombrel_dump_check(folder, d, &why)) {
                *err = path + ":" + std::to_string(l.lineno) + ": " + why;
                return false;
            }
        }
    }
    return true;
}
