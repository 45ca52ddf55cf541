/* The start of a module image: a branch over the word that holds the MOD0
 * header's offset, and the MOD0 header that points at the dynamic section.
 * Both offsets are resolved by the linker (PC-relative, no relocation). */
__asm__(".section .text.nso_start,\"ax\",%progbits\n"
        ".global __nso_start\n"
        "__nso_start:\n"
        "    b 1f\n"
        "    .word __nso_mod0 - . + 4\n"
        "1:  ret\n"
        ".section .rodata.nso_mod0,\"a\",%progbits\n"
        ".balign 4\n"
        "__nso_mod0:\n"
        "    .ascii \"MOD0\"\n"
        "    .word _DYNAMIC - . + 4\n"
        "    .word 0, 0, 0, 0, 0\n");
