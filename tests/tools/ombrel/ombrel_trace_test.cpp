// The capture folder's format: what the writer puts in "trace.txt" reads back
// field for field; malformed traces and dumps give errors naming the line.
#include "tools/ombrel/ombrel_trace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/test_util.h"

namespace {

using tavo_test::TempDir;

// Checks the capture format without a GPU: the content hash, dump files named by it, and the
// writer and parser of trace.txt. Dumps are named <kind><16 hex digits><ext> after their bytes'
// hash and an existing file is never overwritten, so later checks can tell when contents no longer
// match the name. The writer is used as ombrel_trace_open, then for each record one
// ombrel_trace_put of its kind, optional puts for its parts and ombrel_trace_eol, and finally
// ombrel_trace_close. ombrel_trace_read parses the folder's trace.txt into ombrel_trace_line
// records with parents and parts and checks the dumps that lines name, reporting malformed input
// by file, line and column.
TEST(OmbrelHash, StartValueAndKnownBytes)
{
    // Hashing no bytes leaves the start value unchanged.
    EXPECT_EQ(ombrel_hash("", 0), 0x14650FB0739D0383ull);
    // Computed apart from this code (FNV-1a steps from the start value).
    EXPECT_EQ(ombrel_hash("ombrel", 6), 0x01ff8bd173495042ull);
    // Changing the case of one letter must change the hash.
    EXPECT_NE(ombrel_hash("ombrel", 6), ombrel_hash("ombreL", 6));
}

TEST(OmbrelDump, WrittenOnceAndNamedByHash)
{
    TempDir dir;
    const char bytes[] = {1, 2, 3, 4, 5};
    // The returned string is only the file name; the file itself is written inside dir.path.
    std::string name = ombrel_dump(dir.path, "data_", ".bin", bytes, sizeof bytes);
    char want[64];
    snprintf(want, sizeof want, "data_%016llx.bin", (unsigned long long)ombrel_hash(bytes, 5));
    EXPECT_EQ(name, want);
    EXPECT_EQ(tavo_test::read_file(dir.file(name)), std::string(bytes, 5));
    std::string err;
    EXPECT_TRUE(ombrel_dump_check(dir.path, name, &err)) << err;

    // An existing file of that name is kept as it is.
    tavo_test::write_file(dir.file(name), "other");
    // The name comes from the hash alone, so a file already under it is returned as is and not
    // rewritten; the check then finds contents that hash to something else.
    EXPECT_EQ(ombrel_dump(dir.path, "data_", ".bin", bytes, sizeof bytes), name);
    EXPECT_EQ(tavo_test::read_file(dir.file(name)), "other");
    EXPECT_FALSE(ombrel_dump_check(dir.path, name, &err));
    EXPECT_NE(err.find("contents hash to"), std::string::npos) << err;

    // An empty range is a file of no bytes under the start value's name.
    EXPECT_EQ(ombrel_dump(dir.path, "data_", ".bin", nullptr, 0), "data_14650fb0739d0383.bin");
    bool ok = false;
    EXPECT_EQ(tavo_test::read_file(dir.file("data_14650fb0739d0383.bin"), &ok), "");
    EXPECT_TRUE(ok);
}

TEST(OmbrelTrace, OpenFailsOnMissingParent)
{
    TempDir dir;
    ombrel_trace t;
    std::string err;
    // Open does not create missing parents, so a folder two levels down fails.
    EXPECT_FALSE(ombrel_trace_open(&t, dir.file("no/such"), &err));
    EXPECT_NE(err.find("cannot create"), std::string::npos) << err;
    // A file where the folder should be.
    tavo_test::write_file(dir.file("plain"), "x");
    EXPECT_FALSE(ombrel_trace_open(&t, dir.file("plain"), &err));
    // Writing to a trace that never opened does nothing.
    ombrel_trace_mark(&t, "frame 0");
    ombrel_trace_put(&t, OMBREL_HEAP, 1, 2u, 0);
}

// Writes one record of every kind through the writer, then reads them back.
TEST(OmbrelTrace, EveryKindReadsBack)
{
    TempDir dir;
    ombrel_trace t;
    std::string err;
    ASSERT_TRUE(ombrel_trace_open(&t, dir.file("cap"), &err)) << err;
    const char payload[] = "payload bytes";
    // Dumps are written before any line names them, because reading checks that each named dump
    // exists and matches its hash.
    std::string data = ombrel_dump(t.folder, "data_", ".bin", payload, sizeof payload);
    const char rootblob[] = "root";
    std::string root = ombrel_dump(t.folder, "root_", ".bin", rootblob, 4);
    uint64_t root_hash = ombrel_hash(rootblob, 4);
    const char csblob[] = "DXBC";
    ombrel_dump(t.folder, "cs_", ".dxil", csblob, 4);
    uint64_t cs_hash = ombrel_hash(csblob, 4);

    // A mark writes its whole line itself, so no ombrel_trace_eol follows it.
    ombrel_trace_mark(&t, "frame 0");
    ombrel_trace_put(&t, OMBREL_NAME, 3, "color texture");
    ombrel_trace_eol(&t);
    ombrel_trace_put(&t, OMBREL_RESOURCE, 3, 4, 1920ull, 1080u, 1u, 1u, 10, 0x4u, 1, 0ull);
    ombrel_trace_eol(&t);
    ombrel_trace_put(&t, OMBREL_PSO, (void *)0x1234, (unsigned long long)cs_hash, (unsigned long long)root_hash);
    ombrel_trace_eol(&t);
    ombrel_trace_put(&t, OMBREL_ROOTSIG, (void *)0x5678, (unsigned long long)root_hash);
    ombrel_trace_eol(&t);
    // Several puts build one line: the ROOT_PARAM record takes the table and both ranges as its
    // three parts, as lines[5] shows.
    ombrel_trace_put(&t, OMBREL_ROOT_PARAM, 0u);
    ombrel_trace_put(&t, OMBREL_ROOT_TABLE);
    ombrel_trace_put(&t, OMBREL_ROOT_RANGE, "SRV", 2u, 0u, 0u, 0);
    ombrel_trace_put(&t, OMBREL_ROOT_RANGE, "UAV", 1u, 0u, 0u, 2);
    ombrel_trace_eol(&t);
    ombrel_trace_put(&t, OMBREL_ROOT_PARAM, 1u);
    ombrel_trace_put(&t, OMBREL_ROOT_CONSTANTS, 4u, 1u, 0u);
    ombrel_trace_eol(&t);
    ombrel_trace_put(&t, OMBREL_ROOT_PARAM, 2u);
    ombrel_trace_put(&t, OMBREL_ROOT_VIEW, "CBV", 0u, 0u);
    ombrel_trace_eol(&t);
    // A static sampler is a sub-line with no ROOT_PARAM before it.
    ombrel_trace_put(&t, OMBREL_ROOT_SAMPLER, 0u, 0u, 0x15u, 3, 3, 3);
    ombrel_trace_eol(&t);
    ombrel_trace_put(&t, OMBREL_HEAP, 0, 64u, 1);
    ombrel_trace_eol(&t);
    ombrel_trace_put(&t, OMBREL_DISPATCH, 0, (unsigned long long)cs_hash, (unsigned long long)root_hash, 8u, 4u, 1u);
    ombrel_trace_eol(&t);
    ombrel_trace_put(&t, OMBREL_DISPATCH_PARAM, 0);
    ombrel_trace_put(&t, OMBREL_PARAM_TABLE, 5ull);
    ombrel_trace_eol(&t);
    // Table entries nest under the dispatch parameter that holds the table, so their parent is
    // that parameter's line, not the DISPATCH.
    ombrel_trace_put(&t, OMBREL_TABLE_ENTRY, 0, "SRV r3 dim=4 format=10");
    ombrel_trace_eol(&t);
    ombrel_trace_put(&t, OMBREL_TABLE_ENTRY, 1, "CBV r2+256 size 256");
    ombrel_trace_put(&t, OMBREL_DATA, data.c_str());
    ombrel_trace_eol(&t);
    ombrel_trace_put(&t, OMBREL_DISPATCH_PARAM, 1);
    ombrel_trace_put(&t, OMBREL_PARAM_CONST, 0xdeadbeefu);
    ombrel_trace_put(&t, OMBREL_PARAM_CONST, 0x1u);
    ombrel_trace_eol(&t);
    ombrel_trace_put(&t, OMBREL_DISPATCH_PARAM, 2);
    // -1 is a signed field and must come back negative.
    ombrel_trace_put(&t, OMBREL_PARAM_VIEW, "CBV", -1, 0ull);
    ombrel_trace_eol(&t);
    ombrel_trace_put(&t, OMBREL_DISPATCH_PARAM, 3);
    ombrel_trace_put(&t, OMBREL_PARAM_VIEW, "UAV", 2, 64ull);
    // NOT_CPU takes the place of a DATA part, so this line's data() is empty.
    ombrel_trace_put(&t, OMBREL_NOT_CPU);
    ombrel_trace_eol(&t);
    ombrel_trace_put(&t, OMBREL_COPYBUFFER, 1, 16ull, 2, 0ull, 14ull);
    ombrel_trace_put(&t, OMBREL_DATA, data.c_str());
    ombrel_trace_eol(&t);
    ombrel_trace_put(&t, OMBREL_COPYRESOURCE, 1, 3);
    ombrel_trace_eol(&t);
    ombrel_trace_put(&t, OMBREL_COPYTEXTURE, 3, 0, 2, 1);
    ombrel_trace_put(&t, OMBREL_FOOTPRINT, 0ull, 4u, 2u, 10, 256u);
    ombrel_trace_put(&t, OMBREL_DATA, data.c_str());
    ombrel_trace_eol(&t);
    // Negative and small exponent values must read back close enough for EXPECT_DOUBLE_EQ.
    ombrel_trace_put(&t, OMBREL_CLEARUAVFLOAT, 3, 0.5, -1.0, 0.0, 1e-3);
    ombrel_trace_eol(&t);
    // The largest 32-bit unsigned value must survive the text round trip.
    ombrel_trace_put(&t, OMBREL_CLEARUAVUINT, 3, 1u, 2u, 3u, 4294967295u);
    ombrel_trace_eol(&t);
    ombrel_trace_mark(&t, "end");
    // Closing before reading puts every line in the file.
    ombrel_trace_close(&t);

    std::vector<ombrel_trace_line> lines;
    ASSERT_TRUE(ombrel_trace_read(dir.file("cap"), &lines, &err)) << err;
    std::vector<int> kinds;
    for (const ombrel_trace_line &l : lines)
        kinds.push_back(l.piece);
    // One kind per line: pieces such as ROOT_TABLE, PARAM_CONST or DATA are parts of a line and
    // never appear here.
    std::vector<int> want = {OMBREL_MARK,         OMBREL_NAME,           OMBREL_RESOURCE,       OMBREL_PSO,
                             OMBREL_ROOTSIG,      OMBREL_ROOT_PARAM,     OMBREL_ROOT_PARAM,     OMBREL_ROOT_PARAM,
                             OMBREL_ROOT_SAMPLER, OMBREL_HEAP,           OMBREL_DISPATCH,       OMBREL_DISPATCH_PARAM,
                             OMBREL_TABLE_ENTRY,  OMBREL_TABLE_ENTRY,    OMBREL_DISPATCH_PARAM, OMBREL_DISPATCH_PARAM,
                             OMBREL_DISPATCH_PARAM, OMBREL_COPYBUFFER,   OMBREL_COPYRESOURCE,   OMBREL_COPYTEXTURE,
                             OMBREL_CLEARUAVFLOAT, OMBREL_CLEARUAVUINT,  OMBREL_MARK};
    ASSERT_EQ(kinds, want);

    EXPECT_EQ(lines[0].text(0), "frame 0");
    EXPECT_EQ(lines[1].num(0), 3);
    EXPECT_EQ(lines[1].text(1), "color texture");
    // Field indices follow the put arguments after the kind: 1920 is index 2, 1080 index 3, 10
    // index 6 and 0x4 index 7.
    const ombrel_trace_line &res = lines[2];
    EXPECT_EQ(res.unum(2), 1920u);
    EXPECT_EQ(res.unum(3), 1080u);
    EXPECT_EQ(res.num(6), 10);
    EXPECT_EQ(res.unum(7), 4u);
    EXPECT_EQ(lines[3].unum(0), 0x1234u);
    EXPECT_EQ(lines[3].unum(1), cs_hash);
    EXPECT_EQ(lines[4].unum(1), root_hash);
    ASSERT_EQ(lines[5].parts.size(), 3u);
    EXPECT_EQ(lines[5].parts[1].fields[0].s, "SRV");
    EXPECT_EQ(lines[5].parts[2].fields[4].i, 2);
    // parent holds the index of the record a sub-line belongs to: root params sit under ROOTSIG at
    // 4 and dispatch params under DISPATCH at 10.
    EXPECT_EQ(lines[5].parent, 4);
    EXPECT_EQ(lines[6].parts[0].piece, OMBREL_ROOT_CONSTANTS);
    EXPECT_EQ(lines[7].parts[0].piece, OMBREL_ROOT_VIEW);
    EXPECT_EQ(lines[8].unum(2), 0x15u);
    EXPECT_EQ(lines[10].unum(3), 8u);
    EXPECT_EQ(lines[11].parent, 10);
    EXPECT_EQ(lines[11].parts[0].fields[0].u, 5u);
    EXPECT_EQ(lines[12].parent, 11);
    EXPECT_EQ(lines[12].text(1), "SRV r3 dim=4 format=10");
    EXPECT_EQ(lines[13].text(1), "CBV r2+256 size 256");
    EXPECT_EQ(lines[13].data(), data);
    ASSERT_EQ(lines[14].parts.size(), 2u);
    EXPECT_EQ(lines[14].parts[0].fields[0].u, 0xdeadbeefu);
    EXPECT_EQ(lines[14].parent, 10);
    EXPECT_EQ(lines[15].parts[0].fields[1].i, -1);
    EXPECT_TRUE(lines[16].has_part(OMBREL_NOT_CPU));
    EXPECT_EQ(lines[16].data(), "");
    EXPECT_EQ(lines[17].unum(1), 16u);
    EXPECT_EQ(lines[17].unum(4), 14u);
    EXPECT_EQ(lines[17].data(), data);
    EXPECT_EQ(lines[19].parts[0].fields[4].u, 256u);
    EXPECT_DOUBLE_EQ(lines[20].fields[2].f, -1.0);
    EXPECT_DOUBLE_EQ(lines[20].fields[4].f, 1e-3);
    EXPECT_EQ(lines[21].unum(4), 4294967295u);
    EXPECT_EQ(lines[22].text(0), "end");
    (void)root;
}

// One malformed trace: a label for failure messages, the text to parse, and a substring the parse
// error must contain.
struct BadTrace {
    const char *what;
    std::string text;
    const char *error;   // expected in the message
};

TEST(OmbrelTrace, MalformedTracesNameTheLine)
{
    // Errors start with 'trace.txt:<line>:' and give a 1-based column; in 'HEAP type=1 count=
    // visible=1' the missing number is at column 19, right after 'count='.
    const BadTrace cases[] = {
        {"unknown kind", "MARK a\nBOGUS 1\n", "trace.txt:2: unknown line kind 'BOGUS'"},
        {"kind word glued to more", "MARKER x\n", "trace.txt:1: unknown line kind 'MARKER'"},
        {"last line cut", "MARK a\nHEAP type=1 cou", "trace.txt:2: truncated line"},
        {"missing field", "HEAP type=1 count= visible=1\n", "trace.txt:1: HEAP: expected an unsigned number at column 19"},
        {"bad hash width", "PSO 0x10 cs=123 root=0000000000000000\n", "PSO: expected 16 hexadecimal digits at column 13"},
        {"sub-line without its record", "MARK a\n  param 0: table\n", "trace.txt:2: indented line 'param' outside a record"},
        {"table entry outside a table", "DISPATCH #0 cs=0000000000000000 root=0000000000000000 groups=1,1,1\n    [0] SRV r1 dim=4 format=2\n",
         "trace.txt:2: indented line '[0]'"},
        {"trailing junk", "COPYRESOURCE r1 <- r2 junk\n", "trace.txt:1: COPYRESOURCE: unexpected text ' junk' at column 22"},
        {"part not allowed here", "HEAP type=1 count=2 visible=1 data=x\n", "HEAP: unexpected text"},
        {"negative unsigned", "CLEARUAVUINT r1 -1 2 3 4\n", "CLEARUAVUINT: expected an unsigned number"},
        {"float not a number", "CLEARUAVFLOAT r1 1 x 3 4\n", "CLEARUAVFLOAT: expected a decimal number at column 20"},
        {"carriage return", "MARK a\r\n", "carriage return"},
        {"NUL byte", std::string("MARK a\0b\n", 9), "NUL"},
        {"empty mark text", "MARK \n", "MARK: expected text"},
    };
    // Parsing a string touches no folder, so these cases test the text alone and no dump is
    // checked.
    for (const BadTrace &c : cases) {
        const std::string &text = c.text;
        std::vector<ombrel_trace_line> lines;
        std::string err;
        EXPECT_FALSE(ombrel_trace_parse(text, &lines, &err)) << c.what;
        EXPECT_NE(err.find(c.error), std::string::npos) << c.what << ": " << err;
    }
}

TEST(OmbrelTrace, MissingOrAlteredDumpsAreErrors)
{
    TempDir dir;
    ::mkdir(dir.file("cap").c_str(), 0777);
    const char bytes[] = "abc";
    std::string name = ombrel_dump(dir.file("cap"), "data_", ".bin", bytes, 3);
    std::string line = "COPYBUFFER r0+0 <- r1+0 size 3 data=" + name + "\n";
    tavo_test::write_file(dir.file("cap/trace.txt"), line);
    std::vector<ombrel_trace_line> lines;
    std::string err;
    EXPECT_TRUE(ombrel_trace_read(dir.file("cap"), &lines, &err)) << err;

    // Same length with one byte changed: the file still exists, but its contents no longer hash to
    // its name.
    tavo_test::write_file(dir.file("cap/" + name), "abd");
    EXPECT_FALSE(ombrel_trace_read(dir.file("cap"), &lines, &err));
    EXPECT_NE(err.find("trace.txt:1: dump " + name + ": contents hash to"), std::string::npos) << err;

    // A ROOTSIG line needs root_<hash>.bin even though it has no data= part.
    tavo_test::write_file(dir.file("cap/trace.txt"), "ROOTSIG 0x10 00000000000000aa\n");
    EXPECT_FALSE(ombrel_trace_read(dir.file("cap"), &lines, &err));
    EXPECT_NE(err.find("root_00000000000000aa.bin is missing"), std::string::npos) << err;

    // A dump name with a path part or a short hex part is refused for its shape.
    tavo_test::write_file(dir.file("cap/trace.txt"), "COPYRESOURCE r0 <- r1 data=../x_0123.bin\n");
    EXPECT_FALSE(ombrel_trace_read(dir.file("cap"), &lines, &err));
    EXPECT_NE(err.find("is not <kind>_<16 hexadecimal digits>"), std::string::npos) << err;

    // A folder that does not exist fails because trace.txt cannot be opened.
    EXPECT_FALSE(ombrel_trace_read(dir.file("nothing"), &lines, &err));
    EXPECT_NE(err.find("cannot open"), std::string::npos) << err;
}

}  // namespace
