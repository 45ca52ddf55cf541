#pragma once
// The capture folder's format: "trace.txt" line records and the dump files
// named by content hash. One table of pieces (whole lines, indented sub-lines
// and the parts appended to them) gives the writer its formats and the reader
// its grammar, so the two cannot drift apart.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Pieces of a trace line. role: LINE starts a record, SUB is an indented line
// that belongs to the record or sub-line of kind `parent`, PART is appended to
// a line. parts: the PART pieces that may follow this piece, in any order and
// number (a '|'-separated list of piece names, "" for none).
// id, role, parent, format, parts
#define OMBREL_TRACE_PIECES(X)                                                                     \
    X(MARK, LINE, NONE, "MARK %s", "")                                                             \
    X(NAME, LINE, NONE, "NAME r%d %s", "")                                                         \
    X(RESOURCE, LINE, NONE,                                                                        \
      "RESOURCE r%d dim=%d %llux%ux%u mips=%u format=%d flags=0x%x heap=%d va=0x%llx", "")         \
    X(PSO, LINE, NONE, "PSO %p cs=%016llx root=%016llx", "")                                       \
    X(ROOTSIG, LINE, NONE, "ROOTSIG %p %016llx", "")                                               \
    X(HEAP, LINE, NONE, "HEAP type=%d count=%u visible=%d", "")                                    \
    X(DISPATCH, LINE, NONE, "DISPATCH #%d cs=%016llx root=%016llx groups=%u,%u,%u", "")            \
    X(COPYBUFFER, LINE, NONE, "COPYBUFFER r%d+%llu <- r%d+%llu size %llu", "DATA|NOT_CPU")          \
    X(COPYRESOURCE, LINE, NONE, "COPYRESOURCE r%d <- r%d", "DATA|NOT_CPU")                          \
    X(COPYTEXTURE, LINE, NONE, "COPYTEXTURE r%d (type %d) <- r%d (type %d)",                       \
      "FOOTPRINT|DATA|NOT_CPU")                                                                    \
    X(CLEARUAVFLOAT, LINE, NONE, "CLEARUAVFLOAT r%d %g %g %g %g", "")                              \
    X(CLEARUAVUINT, LINE, NONE, "CLEARUAVUINT r%d %u %u %u %u", "")                                \
    X(ROOT_PARAM, SUB, ROOTSIG, "  param %u: ", "ROOT_TABLE|ROOT_RANGE|ROOT_CONSTANTS|ROOT_VIEW")   \
    X(ROOT_SAMPLER, SUB, ROOTSIG, "  static sampler s%u space %u filter 0x%x address %d,%d,%d", "") \
    X(ROOT_NO_DESER, SUB, ROOTSIG, "  (cannot deserialize)", "")                                   \
    X(ROOT_NO_DESC, SUB, ROOTSIG, "  (no 1.1 desc)", "")                                           \
    X(DISPATCH_PARAM, SUB, DISPATCH, "  param %d:", "PARAM_TABLE|PARAM_CONST|PARAM_VIEW|DATA|NOT_CPU") \
    X(TABLE_ENTRY, SUB, DISPATCH_PARAM, "    [%d] %s", "DATA|NOT_CPU")                             \
    X(ROOT_TABLE, PART, NONE, "table", "")                                                         \
    X(ROOT_RANGE, PART, NONE, " [%s x%u reg %u space %u offset %d]", "")                           \
    X(ROOT_CONSTANTS, PART, NONE, "constants x%u reg b%u space %u", "")                            \
    X(ROOT_VIEW, PART, NONE, "%s reg %u space %u", "")                                             \
    X(PARAM_TABLE, PART, NONE, " table@%llu", "")                                                  \
    X(PARAM_CONST, PART, NONE, " %08x", "")                                                        \
    X(PARAM_VIEW, PART, NONE, " %s r%d+%llu", "")                                                  \
    X(FOOTPRINT, PART, NONE, " footprint offset %llu %ux%u format %d pitch %u", "")                \
    X(NOT_CPU, PART, NONE, " data=(not CPU visible)", "")                                          \
    X(DATA, PART, NONE, " data=%s", "")

enum ombrel_piece : int {
#define OMBREL_PIECE_ENUM(id, role, parent, fmt, parts) OMBREL_##id,
    OMBREL_TRACE_PIECES(OMBREL_PIECE_ENUM)
#undef OMBREL_PIECE_ENUM
    OMBREL_PIECE_COUNT,
    OMBREL_NONE = -1,
};

enum ombrel_piece_role : int { OMBREL_ROLE_LINE, OMBREL_ROLE_SUB, OMBREL_ROLE_PART };

struct ombrel_piece_info {
    const char *name;     // "MARK", "ROOT_PARAM", ...
    ombrel_piece_role role;
    int parent;           // piece a SUB line belongs to, OMBREL_NONE otherwise
    const char *format;   // printf format; the reader scans the same text
    const char *parts;    // PART pieces allowed after this one
};
extern const ombrel_piece_info ombrel_pieces[OMBREL_PIECE_COUNT];

// Start value of the dump hash: FNV-1a steps from this value, not the usual
// offset basis, so the names match the ones the outside tool computes.
constexpr uint64_t OMBREL_HASH_START = 0x14650FB0739D0383ull;
uint64_t ombrel_hash(const void *data, size_t n);

// Writes prefix + "%016llx" + ext (e.g. "cs_", ".dxil") into folder unless a
// file of that name exists; returns the file name (without folder). A file
// that cannot be created is skipped silently: the name is still returned.
std::string ombrel_dump(const std::string &folder, const char *prefix, const char *ext,
                        const void *data, size_t n);

// The open "trace.txt" of one capture folder.
struct ombrel_trace {
    FILE *f = nullptr;
    char *buf = nullptr;   // the 1 MiB stdio buffer
    std::string folder;
};

// Creates folder (one level; an existing one is fine) and "trace.txt" in it
// with a 1 MiB fully buffered stream. False with *err set when either fails.
bool ombrel_trace_open(ombrel_trace *t, const std::string &folder, std::string *err);
void ombrel_trace_close(ombrel_trace *t);
// Writes the piece's format with the arguments; nothing when not open.
void ombrel_trace_put(ombrel_trace *t, ombrel_piece piece, ...);
void ombrel_trace_vput(ombrel_trace *t, ombrel_piece piece, va_list ap);
// Ends the current line.
void ombrel_trace_eol(ombrel_trace *t);
// "MARK %s\n", then flushes.
void ombrel_trace_mark(ombrel_trace *t, const char *text);

// ---- Reading a capture back ----

struct ombrel_field {
    char conv = 0;        // 'd' signed, 'u' unsigned (also x, p), 'g' float, 's' text
    int64_t i = 0;
    uint64_t u = 0;
    double f = 0;
    std::string s;
};

struct ombrel_part {
    int piece = OMBREL_NONE;
    std::vector<ombrel_field> fields;
};

// One line of "trace.txt": its piece, the fields of that piece, the parts that
// followed it, and where it belongs.
struct ombrel_trace_line {
    int piece = OMBREL_NONE;
    int lineno = 0;       // 1-based
    int parent = -1;      // index of the line a SUB line belongs to
    std::vector<ombrel_field> fields;
    std::vector<ombrel_part> parts;

    // Field k of the line's own piece as a number (signed or unsigned).
    int64_t num(size_t k) const;
    uint64_t unum(size_t k) const;
    const std::string &text(size_t k) const;
    // The dump file named by a DATA part, "" when there is none.
    std::string data() const;
    bool has_part(int piece) const;
};

// Parses the text of a "trace.txt". False with *err = "<name>:<line>: <why>"
// on the first line that does not follow the format.
bool ombrel_trace_parse(const std::string &text, std::vector<ombrel_trace_line> *lines,
                        std::string *err, const char *name = "trace.txt");
// Reads folder/trace.txt and parses it; then checks that every dump a line
// names exists and hashes to its name.
bool ombrel_trace_read(const std::string &folder, std::vector<ombrel_trace_line> *lines,
                       std::string *err);
// Checks one dump file (name like "data_%016llx.bin") against its name.
bool ombrel_dump_check(const std::string &folder, const std::string &name, std::string *err);
