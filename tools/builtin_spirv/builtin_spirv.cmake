# The renderer's own shaders compiled at build time (included by
# runtime/CMakeLists.txt after tavo_vulkan and the SMAA sources exist).
# builtin_spirv is built from the same text units the runtime holds and the
# shared compile step, and writes the word arrays the program carries; it
# runs again only when it is rebuilt, that is when a text or the compile
# step changed. A host tool: no sanitizer, whatever the build's.
set(_bs_vk ${CMAKE_SOURCE_DIR}/runtime/nvn/vulkan)
add_executable(tavo_builtin_spirv
  ${CMAKE_SOURCE_DIR}/tools/builtin_spirv/builtin_spirv.cpp
  ${_bs_vk}/pipelines/builtin_texts.cpp ${_bs_vk}/pipelines/spirv_words.cpp
  ${_bs_vk}/frame/vk_post_shaders.cpp ${_bs_vk}/temporal/vk_temporal_shaders.cpp
  ${_bs_vk}/textures/vk_tex_deswizzle_text.cpp ${_smaa_c})
target_include_directories(tavo_builtin_spirv PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(tavo_builtin_spirv PRIVATE tavo_warnings tavo_shaderc Vulkan::Headers Threads::Threads)

set(_bs_out ${CMAKE_BINARY_DIR}/generated/builtin_spirv_data.cpp)
add_custom_command(OUTPUT ${_bs_out}
  COMMAND tavo_builtin_spirv ${_bs_out}
  DEPENDS tavo_builtin_spirv
  COMMENT "Compiling the built-in shaders to SPIR-V"
  VERBATIM)
target_sources(tavo_vulkan PRIVATE ${_bs_out})
