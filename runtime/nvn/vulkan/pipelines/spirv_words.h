#pragma once
/* One GLSL compilation as the renderer makes it, shared by the runtime's
 * compiler service and the build's tool that compiles the built-in shaders
 * (tools/builtin_spirv): the same shaderc options for a route and setting,
 * the same vertex patch, so the words the program carries are the words the
 * runtime would have made. */
#include <shaderc/shaderc.h>
#include <stddef.h>
#include <stdint.h>

#include <string>

/* Words of the text for the stage (malloc'ed, the vertex patch applied) with
 * their count in *out_words; null on failure, with the compiler's message
 * in *error (empty when the words could not be allocated: that line is
 * printed here).
 * Target: Vulkan 1.2 and SPIR-V 1.5 below API 1.3, else Vulkan 1.3 and
 * SPIR-V 1.6; optimisation level performance when asked, else zero. */
uint32_t *spirv_compile_words(shaderc_compiler_t compiler, const char *glsl, int stage, const char *name, uint32_t api,
                              bool optimise, size_t *out_words, std::string *error);
