// Control flow: predicate guards, the branch opcodes, branch marks and the
// static stack analysis.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/runtime/nvn/maxwell/maxwell_test_util.h"

using namespace shader_harness;

namespace {

// Uses EXPECT instead of ASSERT, so a failed translation is reported and the test still goes on to
// check the returned text.
std::string compute_text(const program &p, const maxwell_options *opt)
{
    auto r = translate_compute(p, opt);
    EXPECT_TRUE(r->text) << r->error;
    return text_of(r);
}

TEST(MaxwellControl, OpcodeTexts)
{
    // "0" keeps the run-time stacks, so pushes and pops show up as array operations and not as
    // resolved jumps.
    scoped_env dyn("TAVO_STATIC_STACKS", "0");
    maxwell_options o = glsl_options();
    struct row {
        uint64_t insn;
        const char *text;
    } rows[] = {
        {bra(24), "    pc = 40u; continue;\n"},         // word 1: 16 + 24 = 40, word 5
        {bra(16), "    pc = 40u; continue;\n"},         // 32 falls on a scheduling word
        {ssy(24), "    ssy[ssy_n++ & 15u] = 40u;\n"},
        {pbk(24), "    pbk[pbk_n++ & 15u] = 40u;\n"},
        {pcnt(24), "    pcnt[pcnt_n++ & 15u] = 40u;\n"},
        {sync_(), "    pc = ssy[--ssy_n & 15u]; continue;\n"},
        {brk(), "    pc = pbk[--pbk_n & 15u]; continue;\n"},
        {cont(), "    pc = pcnt[(pcnt_n - 1u) & 15u]; continue;\n"},
        {brx(3, -16), "    { uint t = 16u + r3 + 0xfffffff0u; if (((t >> 3) & 3u) == 0u) t += 8u; pc = t; continue; }\n"},
        {bar(), "    barrier();\n"},
    };
    for (const row &rw : rows) {
        program p;
        p.add(rw.insn);
        p.add(exit_());
        // Filling up to word 8 keeps target 40 inside the program.
        p.pad_to(8);
        std::string t = compute_text(p, &o);
        EXPECT_TRUE(contains(t, rw.text)) << std::hex << rw.insn << "\n" << t;
    }
}

TEST(MaxwellControl, ExitLeavesTheRightConstruct)
{
    maxwell_options o = glsl_options();
    program straight;
    straight.add(guard(exit_(), 1));
    straight.add(mov32i(0, 1));
    std::string s = compute_text(straight, &o);
    // Without branches the guarded exit becomes a break out of the do/while(false).
    EXPECT_TRUE(contains(s, "  do {\n  if (p1) {\n    break;\n  }\n    r0 = 0x00000001u;\n  } while (false);\n")) << s;

    program loop;
    // Word 1 branches past the exit at word 2 to the mov at word 3, byte 24. That branch turns the
    // body into a pc dispatch.
    uint32_t b = loop.add_forward(guard(bra(0), 2, true));
    loop.add(exit_());
    loop.set_target(b, loop.add(mov32i(0, 1)));
    std::string l = compute_text(loop, &o);
    EXPECT_TRUE(contains(l, "  case 8u:\n  if (!p2) {\n    pc = 24u; continue;\n  }\n    exit_now = true; break;\n"
                            "  case 24u:\n    r0 = 0x00000001u;\n"))
        << l;
    EXPECT_TRUE(contains(l, "  for (uint guard = 0u; guard < 100000u; guard++) {\n  switch (pc) {\n"));
    // Exit sets exit_now and leaves the switch, and the outer loop then stops. Unknown pc values
    // exit through default.
    EXPECT_TRUE(contains(l, "    exit_now = true; break;\n  default: exit_now = true; break;\n  }\n  if (exit_now) "
                            "break;\n  }\n"));
}

TEST(MaxwellControl, KillAndBarrierByStageAndLanguage)
{
    maxwell_options o = glsl_options();
    program p;
    p.add(kil());
    p.add(bar());
    struct row {
        int stage;
        bool glsl;
        const char *kil, *bar;
    } rows[] = {
        {MAXWELL_STAGE_FRAGMENT, true, "    discard;\n", "    /* bar */\n"},
        {MAXWELL_STAGE_VERTEX, true, "    /* kil */\n", "    /* bar */\n"},
        {MAXWELL_STAGE_COMPUTE, true, "    /* kil */\n", "    barrier();\n"},
        {MAXWELL_STAGE_FRAGMENT, false, "    discard_fragment();\n",
         "    threadgroup_barrier(mem_flags::mem_threadgroup);\n"},
        {MAXWELL_STAGE_VERTEX, false, "    discard_fragment();\n", "    threadgroup_barrier(mem_flags::mem_threadgroup);\n"},
    };
    // In GLSL, kil becomes discard only in fragment and bar becomes barrier() only in compute;
    // other stages get comments. Metal emits both regardless. uses_discard is set in every case.
    for (const row &rw : rows) {
        const maxwell_options *opt = rw.glsl ? &o : nullptr;
        auto r = rw.stage == MAXWELL_STAGE_COMPUTE ? translate_compute(p, opt)
                                                   : translate_graphics(p, rw.stage, header().fragment(0), opt);
        ASSERT_TRUE(r->text) << r->error;
        EXPECT_TRUE(contains(r->text, rw.kil)) << r->text;
        EXPECT_TRUE(contains(r->text, rw.bar)) << r->text;
        EXPECT_EQ(r->uses_discard, 1);
    }
    // With this variable set, even to an empty value, no discard is emitted, but the record still
    // reports that the shader discards.
    scoped_env nd("TOLVENAR_NO_DISCARD", "");
    auto r = translate_graphics(p, MAXWELL_STAGE_FRAGMENT, header().fragment(0), &o);
    ASSERT_TRUE(r->text);
    EXPECT_FALSE(contains(r->text, "discard"));
    EXPECT_EQ(r->uses_discard, 1);
}

TEST(MaxwellControl, NoOpsEmitNothing)
{
    maxwell_options o = glsl_options();
    program p;
    p.add(membar());
    p.add(depbar());
    p.add(nop());
    auto r = translate_compute(p, &o);
    ASSERT_TRUE(r->text) << r->error;
    // All three are counted as instructions, but the body stays empty.
    EXPECT_EQ(r->inst_count, 3);
    EXPECT_TRUE(contains(r->text, "  do {\n  } while (false);\n"));
}

TEST(MaxwellControl, PredicateGuards)
{
    maxwell_options o = glsl_options();
    program p;
    p.add(guard(mov32i(0, 1), 3));
    p.add(guard(mov32i(1, 2), 6, true));
    // A PT guard emits no if.
    p.add(guard(mov32i(2, 3), PT, false));
    // SSY is never guarded, whatever its predicate field says.
    p.add(guard(ssy(0), 4, true));
    std::string t = compute_text(p, &o);
    EXPECT_TRUE(contains(t, "  if (p3) {\n    r0 = 0x00000001u;\n  }\n"));
    EXPECT_TRUE(contains(t, "  if (!p6) {\n    r1 = 0x00000002u;\n  }\n"));
    EXPECT_TRUE(contains(t, "\n    r2 = 0x00000003u;\n"));
    EXPECT_FALSE(contains(t, "if (p4)"));
    EXPECT_FALSE(contains(t, "if (!p4)"));
    EXPECT_TRUE(contains(t, "  bool p3 = false;\n"));
    EXPECT_TRUE(contains(t, "  bool p6 = false;\n"));
    // Predicates are declared only when some instruction is guarded by them. SSY's unused p4 gets
    // no declaration.
    EXPECT_FALSE(contains(t, "bool p4"));
}

TEST(MaxwellControl, CaseLabelsAtMarkedWords)
{
    maxwell_options o = glsl_options();
    program p;
    uint32_t b = p.add_forward(bra(0));   // word 1
    p.add(mov32i(0, 1));                  // word 2: not a target
    // Word 8 is a scheduling word, so the next instruction lands at word 9, byte 72.
    p.pad_to(9);
    p.set_target(b, p.add(mov32i(1, 2)));   // word 9
    std::string t = compute_text(p, &o);
    EXPECT_TRUE(contains(t, "  case 8u:\n"));
    EXPECT_TRUE(contains(t, "  case 72u:\n"));
    EXPECT_FALSE(contains(t, "  case 16u:\n"));
    // Only the entry word and the branch target get labels; the mov at word 2 (byte 16) does not.
    EXPECT_EQ(count_of(t, "  case "), 2u);

    // BRX marks every instruction word.
    program x;
    x.add(brx(0, 0));
    x.add(mov32i(0, 1));
    x.add(mov32i(1, 1));
    x.add(exit_());
    std::string u = compute_text(x, &o);
    // Words 1, 2, 3 and 5 are instructions (bytes 8, 16, 24, 40). Word 4 is a scheduling word and
    // gets no label.
    for (const char *l : {"case 8u:", "case 16u:", "case 24u:", "case 40u:"}) EXPECT_TRUE(contains(u, l)) << l;
    EXPECT_FALSE(contains(u, "case 32u:"));
}

TEST(MaxwellControl, SsyTargetOnASchedulingWordMovesToTheNextWord)
{
    scoped_env dyn("TAVO_STATIC_STACKS", "0");
    maxwell_options o = glsl_options();
    program p;
    // 16 + 48 = 64, which is word 8, a scheduling word, so the push and label use 72.
    p.add(ssy(8 * 8 - 16));   // word 1, target word 8 (scheduling)
    p.pad_to(10);
    std::string t = compute_text(p, &o);
    EXPECT_TRUE(contains(t, "    ssy[ssy_n++ & 15u] = 72u;\n")) << t;
    EXPECT_TRUE(contains(t, "  case 72u:\n"));
}

// ---- static stack analysis ----

std::vector<uint64_t> words_of(const program &p)
{
    std::vector<uint64_t> w = p.words();
    return w;
}

// Words: 1 outer SSY, 2 inner SSY, 3 inner SYNC, 4 scheduling, 5 inner target (byte 40), 6 outer
// SYNC, 7 outer target (byte 56).
TEST(MaxwellStaticStacks, ResolvesNestedReconvergence)
{
    program p;
    uint32_t outer = p.add_forward(ssy(0));     // 1
    uint32_t inner = p.add_forward(ssy(0));     // 2
    uint32_t sync_inner = p.add(sync_());        // 3
    p.set_target(inner, p.add(nop()));          // 5
    uint32_t sync_outer = p.add(sync_());        // 6
    p.set_target(outer, p.add(exit_()));        // 7
    std::vector<uint64_t> w = words_of(p);
    uint32_t *table = nullptr;
    // On success the table holds the resolved byte target for each word index. The caller frees
    // it.
    static_stack_report rep = static_stack_analyze(w.data(), (uint32_t)w.size(), &table);
    ASSERT_EQ(rep.status, STATIC_STACK_RESOLVED);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table[sync_inner], 40u);
    EXPECT_EQ(table[sync_outer], 56u);
    free(table);

    // With the analysis on, the pushes vanish and the pops become jumps.
    maxwell_options o = glsl_options();
    std::string t = compute_text(p, &o);
    EXPECT_FALSE(contains(t, "ssy[ssy_n++"));
    EXPECT_TRUE(contains(t, "    pc = 40u; continue;\n"));
    EXPECT_TRUE(contains(t, "    pc = 56u; continue;\n"));
}

TEST(MaxwellStaticStacks, Failures)
{
    {   // SYNC with an empty stack
        program p;
        p.add(sync_());
        std::vector<uint64_t> w = words_of(p);
        EXPECT_EQ(static_stack_analyze(w.data(), (uint32_t)w.size(), nullptr).status, STATIC_STACK_UNRESOLVED);
        maxwell_options o = glsl_options();
        // An unresolved program keeps the run-time pop, so the translation still succeeds.
        EXPECT_TRUE(contains(compute_text(p, &o), "pc = ssy[--ssy_n & 15u]"));
    }
    {   // two paths reach a word with different PBK stacks
        program p;
        p.add(isetp_i(CMP_EQ, 0, 0));                 // 1
        uint32_t b = p.add_forward(guard(bra(0), 0)); // 2
        p.add(pbk(0));                                // 3 pushes on one path only
        uint32_t join = p.add(nop());                 // 5
        p.set_target(b, join);
        p.add(brk());                                 // 6
        std::vector<uint64_t> w = words_of(p);
        EXPECT_EQ(static_stack_analyze(w.data(), (uint32_t)w.size(), nullptr).status, STATIC_STACK_UNRESOLVED);
    }
    {   // BRX cannot be followed
        program p;
        p.add(brx(1, 0));
        p.add(exit_());
        std::vector<uint64_t> w = words_of(p);
        EXPECT_EQ(static_stack_analyze(w.data(), (uint32_t)w.size(), nullptr).status, STATIC_STACK_UNRESOLVED);
    }
    {   // a single word is never analysed
        // A count of 1 covers only the scheduling word, so no instruction is analysed.
        uint64_t w[2] = {kSched, exit_()};
        EXPECT_EQ(static_stack_analyze(w, 1, nullptr).status, STATIC_STACK_UNRESOLVED);
    }
}

TEST(MaxwellStaticStacks, GuardedBreakFollowsBothPaths)
{
    program p;
    uint32_t k = p.add_forward(pbk(0));          // 1
    p.add(isetp_i(CMP_EQ, 0, 0));                // 2
    // The taken path pops the PBK entry and jumps to it. The untaken path still holds the entry,
    // so the unguarded BRK at word 5 also resolves to word 6 (byte 48).
    uint32_t gb = p.add(guard(brk(), 0));        // 3: popped to the target, unpopped to word 5
    uint32_t b2 = p.add(brk());                  // 5: the unpopped state reaches here
    p.set_target(k, p.add(exit_()));             // 6
    std::vector<uint64_t> w = words_of(p);
    uint32_t *table = nullptr;
    ASSERT_EQ(static_stack_analyze(w.data(), (uint32_t)w.size(), &table).status, STATIC_STACK_RESOLVED);
    EXPECT_EQ(table[gb], 48u);
    EXPECT_EQ(table[b2], 48u);
    free(table);
}

TEST(MaxwellStaticStacks, ContinueKeepsItsEntry)
{
    program p;
    uint32_t c = p.add_forward(pcnt(0));   // 1
    uint32_t head = p.add(nop());          // 2
    p.set_target(c, head);
    p.add(isetp_i(CMP_EQ, 0, 0));          // 3
    uint32_t c1 = p.add(guard(cont(), 0)); // 5
    uint32_t c2 = p.add(cont());           // 6
    std::vector<uint64_t> w = words_of(p);
    uint32_t *table = nullptr;
    ASSERT_EQ(static_stack_analyze(w.data(), (uint32_t)w.size(), &table).status, STATIC_STACK_RESOLVED);
    EXPECT_EQ(table[c1], 16u);
    EXPECT_EQ(table[c2], 16u);
    free(table);

    // The run-time form: two CONTs in a row jump to the same address.
    scoped_env dyn("TAVO_STATIC_STACKS", "0");
    maxwell_options o = glsl_options();
    std::string t = compute_text(p, &o);
    // At run time each CONT reads index pcnt_n − 1 without decrementing it.
    EXPECT_EQ(count_of(t, "pc = pcnt[(pcnt_n - 1u) & 15u]; continue;"), 2u);
}

TEST(MaxwellStaticStacks, SwitchValues)
{
    program p;
    uint32_t s = p.add_forward(ssy(0));
    p.add(sync_());
    p.set_target(s, p.add(exit_()));
    maxwell_options o = glsl_options();
    struct row {
        const char *value;   // null: unset
        bool resolved;
    } rows[] = {{nullptr, true}, {"1", true}, {"7", true}, {"0", false}, {"", false}, {"abc", false}, {"00", false}};
    for (const row &rw : rows) {
        scoped_env e("TAVO_STATIC_STACKS", rw.value);
        std::string t = compute_text(p, &o);
        EXPECT_EQ(contains(t, "ssy[ssy_n++ & 15u] = 24u;"), !rw.resolved) << (rw.value ? rw.value : "unset");
        EXPECT_EQ(contains(t, "    pc = 24u; continue;\n"), rw.resolved);
        std::vector<uint64_t> w = words_of(p);
        uint32_t *table = static_stack_resolve(w.data(), (uint32_t)w.size());
        EXPECT_EQ(table != nullptr, rw.resolved);
        free(table);
    }
}

TEST(MaxwellStaticStacks, NestingBeyondSixteenIsReported)
{
    // Sixteen nested SSYs fit. The seventeenth push (pushes[16]) overflows, and stack 0 identifies
    // the SSY stack in the report.
    for (int depth : {16, 17}) {
        program p;
        std::vector<uint32_t> pushes;
        for (int i = 0; i < depth; i++) pushes.push_back(p.add_forward(ssy(0)));
        for (int i = 0; i < depth; i++) p.add(sync_());
        uint32_t end = p.add(exit_());
        for (uint32_t at : pushes) p.set_target(at, end);
        std::vector<uint64_t> w = words_of(p);
        static_stack_report rep = static_stack_analyze(w.data(), (uint32_t)w.size(), nullptr);
        maxwell_options o = glsl_options();
        // The overflow fails translation whether the analysis is on or off. The message gives the
        // push's byte address, 8 × word.
        for (const char *sw : {(const char *)nullptr, "0"}) {
            scoped_env e("TAVO_STATIC_STACKS", sw);
            auto r = translate_compute(p, &o);
            if (depth == 16) {
                EXPECT_NE(rep.status, STATIC_STACK_OVERFLOW);
                EXPECT_TRUE(r->text) << r->error;
            } else {
                EXPECT_EQ(rep.status, STATIC_STACK_OVERFLOW);
                EXPECT_EQ(rep.stack, 0);
                EXPECT_EQ(rep.word, pushes[16]);
                EXPECT_EQ(r->text, nullptr);
                char want[64];
                snprintf(want, sizeof want, "ssy stack overflow at %#x", 8u * pushes[16]);
                EXPECT_STREQ(r->error, want);
            }
        }
    }
}

TEST(MaxwellStaticStacks, BreakAndContinueStacksOverflowToo)
{
    for (int kind = 1; kind <= 2; kind++) {
        program p;
        uint32_t first = 0;
        for (int i = 0; i < 17; i++) {
            uint32_t at = p.add_forward(kind == 1 ? pbk(0) : pcnt(0));
            if (i == 16) first = at;
        }
        uint32_t end = p.add(exit_());
        // Every non-scheduling word before the exit is one of the 17 pushes. i & 3 skips words 0,
        // 4, 8..., which are scheduling words.
        for (uint32_t i = 1; i < end; i++)
            if (i & 3u) p.set_target(i, end);
        maxwell_options o = glsl_options();
        auto r = translate_compute(p, &o);
        EXPECT_EQ(r->text, nullptr);
        char want[64];
        // The stack name in the message follows the push kind: pbk for PBK and pcnt for PCNT.
        snprintf(want, sizeof want, "%s stack overflow at %#x", kind == 1 ? "pbk" : "pcnt", 8u * first);
        EXPECT_STREQ(r->error, want);
    }
}

}  // namespace
