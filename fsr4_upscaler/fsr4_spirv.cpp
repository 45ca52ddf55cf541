// Reading a pass module and the portable mixed-dot rewrite. Pass files come
// from outside the library, so neither reads a word past an instruction's own
// length nor past the module, and a module that no compute pipeline could run
// is refused here, before any Vulkan call.
#include <string.h>

#include <algorithm>

#include "fsr4_upscaler/fsr4_internal.h"

namespace fsr4 {

namespace {

enum : uint32_t {
    OpName = 5, OpExtension = 10, OpEntryPoint = 15, OpExecutionMode = 16, OpCapability = 17, OpTypeFloat = 22,
    OpTypeVector = 23, OpTypeImage = 25, OpTypeSampler = 26, OpTypeStruct = 30, OpTypePointer = 32,
    OpVariable = 59, OpDecorate = 71, OpFConvert = 115, OpFAdd = 129, OpDot = 148,
    OpFDot2MixAcc32VALVE = 6916, OpFDot2MixAcc16VALVE = 6917, OpFDot4MixAcc32VALVE = 6918,
};
enum : uint32_t {
    kModelGLCompute = 5, kModeLocalSize = 17, kDecorationBinding = 33, kDimBuffer = 5,
    kStorageUniform = 2, kStorageBuffer = 12, kCapCooperativeMatrix = 6022,
    kCapDot16Acc32 = 6912,   // what OpFDot2MixAcc32VALVE needs
    kCapDot16Acc16 = 6913, kCapDotBF16Acc = 6914, kCapDot8Acc32 = 6915,
};
constexpr uint32_t kHeaderWords = 5;
// The extension's literal with its terminating zero: 34 bytes in 9 words.
constexpr char kValveExtension[] = "SPV_VALVE_mixed_float_dot_product";
constexpr uint32_t kValveExtensionWords = 10;

uint32_t word_count(uint32_t w) { return w >> 16; }
uint32_t opcode(uint32_t w) { return w & 0xFFFFu; }

// Fewest words an instruction must have before the reader looks at the
// operands it records.
uint32_t min_words(uint32_t op)
{
    switch (op) {
    case OpName: return 3;
    case OpEntryPoint: return 4;
    case OpExecutionMode: return 3;
    case OpCapability: return 2;
    case OpExtension: return 2;
    case OpTypeFloat: return 3;
    case OpTypeVector: return 4;
    case OpTypeImage: return 9;
    case OpTypeSampler: return 2;
    case OpTypeStruct: return 2;
    case OpTypePointer: return 4;
    case OpVariable: return 4;
    case OpDecorate: return 3;
    default: return 1;
    }
}

// Walks the instructions from the header on; false at the first one whose
// word count is 0, runs past the end, or is shorter than `least` says for its
// opcode. The reader asks for every operand it records; the rewrite reads
// only instructions of the exact lengths it rewrites, so a short instruction
// it never touches is the reader's to refuse, the same on every device.
template <typename Fn>
bool for_each_instruction(const std::vector<uint32_t> &w, uint32_t (*least)(uint32_t), Fn fn)
{
    for (size_t i = kHeaderWords; i < w.size();) {
        uint32_t wc = word_count(w[i]);
        if (wc == 0 || wc > w.size() - i || wc < least(opcode(w[i]))) return false;
        if (!fn(&w[i], wc)) return false;
        i += wc;
    }
    return true;
}

uint32_t any_length(uint32_t) { return 1; }

// A literal string operand from word `at` of an instruction, up to its zero
// byte or the end of the instruction.
std::string literal(const uint32_t *ins, uint32_t wc, uint32_t at)
{
    const char *p = (const char *)(ins + at);
    size_t max = (size_t)(wc - at) * 4;
    return std::string(p, strnlen(p, max));
}

}  // namespace

bool mixed_dot_rewrite(std::vector<uint32_t> &w)
{
    if (w.size() < kHeaderWords || w[0] != kSpirvMagic) return false;
    if (w.size() == kHeaderWords) return true;

    uint32_t f32 = 0, dots = 0;
    bool have_f32 = false, other_parts = false;
    std::vector<std::pair<uint32_t, uint32_t>> vec2s;   // {id, component type} of 2-component vectors
    bool ok = for_each_instruction(w, any_length, [&](const uint32_t *ins, uint32_t wc) {
        switch (opcode(ins[0])) {
        case OpTypeFloat:
            if (wc == 3 && ins[2] == 32) f32 = ins[1], have_f32 = true;
            break;
        case OpTypeVector:
            if (wc == 4 && ins[3] == 2) vec2s.push_back({ins[1], ins[2]});
            break;
        case OpCapability:
            if (wc >= 2)
                other_parts |= ins[1] == kCapDot16Acc16 || ins[1] == kCapDotBF16Acc || ins[1] == kCapDot8Acc32;
            break;
        case OpFDot2MixAcc32VALVE:
            if (wc != 6) return false;
            dots++;
            break;
        case OpFDot2MixAcc16VALVE:
        case OpFDot4MixAcc32VALVE: other_parts = true; break;
        }
        return true;
    });
    if (!ok) return false;
    if (dots == 0) return true;
    // Another part of the extension stays in use: the extension cannot be
    // dropped, and the device cannot run what is left.
    if (other_parts || !have_f32) return false;
    uint32_t v2 = 0;
    bool have_v2 = false;
    for (auto &v : vec2s)
        if (v.second == f32) v2 = v.first, have_v2 = true;
    if (!have_v2) return false;
    uint32_t n = w[3];
    if (n > UINT32_MAX - 3 * dots) return false;

    std::vector<uint32_t> out;
    out.reserve(w.size() + 12 * (size_t)dots);
    out.insert(out.end(), w.begin(), w.begin() + kHeaderWords);
    ok = for_each_instruction(w, any_length, [&](const uint32_t *ins, uint32_t wc) {
        uint32_t op = opcode(ins[0]);
        if (op == OpExtension && wc == kValveExtensionWords && memcmp(ins + 1, kValveExtension, sizeof kValveExtension) == 0)
            return true;
        if (op == OpCapability && wc >= 2 && ins[1] == kCapDot16Acc32) return true;
        if (op != OpFDot2MixAcc32VALVE) {
            out.insert(out.end(), ins, ins + wc);
            return true;
        }
        if (ins[1] != f32) return false;
        const uint32_t repl[18] = {
            4u << 16 | OpFConvert, v2,  n,       ins[3],
            4u << 16 | OpFConvert, v2,  n + 1,   ins[4],
            5u << 16 | OpDot,      f32, n + 2,   n,      n + 1,
            5u << 16 | OpFAdd,     f32, ins[2],  n + 2,  ins[5],
        };
        out.insert(out.end(), repl, repl + 18);
        n += 3;
        return true;
    });
    if (!ok) return false;
    out[3] = n;
    w.swap(out);
    return true;
}

namespace {

// What the reader keeps of one id: its name, its type or its binding. Kept in
// one vector and sorted once (a module is read once per preparation; no
// allocation per id).
enum Category : uint8_t { kName, kType, kBinding };
struct Fact {
    uint32_t id;
    Category category;
    uint32_t op, a, b;   // type: opcode and operands; name: word offset and word count; binding: a
};

const Fact *find_fact(const std::vector<Fact> &facts, uint32_t id, Category cat)
{
    // The last fact recorded for the id wins, as a later declaration would.
    auto key = [](const Fact &f) { return (uint64_t)f.id << 8 | f.category; };
    uint64_t want = (uint64_t)id << 8 | cat;
    auto it = std::upper_bound(facts.begin(), facts.end(), want, [&](uint64_t v, const Fact &f) { return v < key(f); });
    if (it == facts.begin() || key(*(it - 1)) != want) return nullptr;
    return &*(it - 1);
}

}  // namespace

ReadResult read_pass_module(const std::vector<uint32_t> &w, PassModule *out)
{
    if (w.size() < kHeaderWords || w[0] != kSpirvMagic) return ReadResult::not_spirv;

    struct Variable {
        uint32_t id, type, storage;
    };
    struct LocalSize {
        uint32_t target, x, y, z;
    };
    std::vector<Fact> facts;
    std::vector<Variable> variables;
    std::vector<LocalSize> sizes;
    facts.reserve(w.size() / 4);
    bool have_entry = false;
    uint32_t entry_id = 0;
    PassModule m;

    bool ok = for_each_instruction(w, min_words, [&](const uint32_t *ins, uint32_t wc) {
        uint32_t at = (uint32_t)(ins - w.data());
        switch (opcode(ins[0])) {
        case OpName: facts.push_back({ins[1], kName, 0, at + 2, wc - 2}); break;
        case OpEntryPoint:
            if (ins[1] == kModelGLCompute) have_entry = true, entry_id = ins[2], m.entry = literal(ins, wc, 3);
            break;
        case OpExecutionMode:
            if (wc >= 6 && ins[2] == kModeLocalSize) sizes.push_back({ins[1], ins[3], ins[4], ins[5]});
            break;
        case OpCapability:
            if (ins[1] == kCapCooperativeMatrix) m.coop_matrix = true;
            break;
        case OpTypeImage: facts.push_back({ins[1], kType, OpTypeImage, ins[3], ins[7]}); break;
        case OpTypeSampler:
        case OpTypeStruct: facts.push_back({ins[1], kType, opcode(ins[0]), 0, 0}); break;
        case OpTypePointer: facts.push_back({ins[1], kType, OpTypePointer, ins[2], ins[3]}); break;
        case OpVariable: variables.push_back({ins[2], ins[1], ins[3]}); break;
        case OpDecorate:
            if (wc >= 4 && ins[2] == kDecorationBinding) facts.push_back({ins[1], kBinding, 0, ins[3], 0});
            break;
        }
        return true;
    });
    if (!ok) return ReadResult::malformed;

    // A compute pipeline needs a GLCompute entry point with a work-group size:
    // without one the driver would be handed a module it cannot run and the
    // dispatch size would divide by zero.
    bool have_size = false;
    for (auto &s : sizes)
        if (have_entry && s.target == entry_id) {
            m.local[0] = s.x, m.local[1] = s.y, m.local[2] = s.z;
            have_size = s.x && s.y && s.z;
        }
    if (!have_entry || !have_size) return ReadResult::malformed;

    std::stable_sort(facts.begin(), facts.end(), [](const Fact &a, const Fact &b) {
        return a.id != b.id ? a.id < b.id : a.category < b.category;
    });
    for (const Variable &v : variables) {
        const Fact *binding = find_fact(facts, v.id, kBinding);
        if (!binding) continue;
        uint32_t type;
        if (v.storage == kStorageUniform) {
            type = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        } else if (v.storage == kStorageBuffer) {
            type = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        } else {
            const Fact *ptr = find_fact(facts, v.type, kType);
            if (!ptr || ptr->op != OpTypePointer) continue;
            const Fact *t = find_fact(facts, ptr->b, kType);
            if (!t) continue;
            if (t->op == OpTypeSampler)
                type = VK_DESCRIPTOR_TYPE_SAMPLER;
            else if (t->op == OpTypeImage)
                type = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE + (t->b == 2 ? 1 : 0) + (t->a == kDimBuffer ? 2 : 0);
            else
                continue;
        }
        bool taken = false;
        for (auto &r : m.resources) taken |= r.binding == binding->a;
        if (taken) continue;
        const Fact *name = find_fact(facts, v.id, kName);
        std::string raw = name ? literal(w.data() + name->a - 2, name->b + 2, 2) : std::string();
        m.resources.push_back({binding->a, type, resource_name(raw)});
    }
    *out = std::move(m);
    return ReadResult::ok;
}

std::string resource_name(const std::string &raw)
{
    size_t at = raw.find("_1");
    if (at != std::string::npos && at + 2 == raw.size()) return raw.substr(0, at);
    return raw;
}

std::string parse_pass(const std::string &path, std::vector<uint32_t> &words, bool portable, PassModule *out)
{
    if (portable && !mixed_dot_rewrite(words)) return path + ": portable mixed-dot conversion failed";
    switch (read_pass_module(words, out)) {
    case ReadResult::ok: return std::string();
    case ReadResult::not_spirv: return path + ": not SPIR-V";
    case ReadResult::malformed: break;
    }
    return path + ": malformed SPIR-V";
}

}  // namespace fsr4
