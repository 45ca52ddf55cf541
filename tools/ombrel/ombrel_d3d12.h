#pragma once
// Direct3D 12 as vkd3d declares it, in its C form: objects reached through
// lpVtbl, so the method tables are plain arrays of ms_abi function pointers
// that the recorder can patch, and methods returning structures go through the
// explicit-return wrappers.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef CINTERFACE
#define CINTERFACE
#endif
#ifndef COBJMACROS
#define COBJMACROS
#endif
#ifndef WIDL_C_INLINE_WRAPPERS
#define WIDL_C_INLINE_WRAPPERS
#endif
#include <vkd3d_utils.h>
#include <vkd3d_d3d12.h>

#define OMBREL_MSABI __attribute__((ms_abi))
