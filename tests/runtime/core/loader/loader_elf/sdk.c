/* The "sdk" module of the real-linker fixture: definitions the game
 * imports, one import back into the game, and its own initialiser. */
extern void nnMain(void);
extern void nninitStartup(void) __attribute__((weak));

int sdk_counter = 1;
int sdk_table[4] = {1, 2, 3, 4};
void (*sdk_main_entry)(void) = nnMain;
static const char *sdk_names[2] = {"sdk", "log"};
char sdk_scratch[0x3000]; /* bss */

void sdk_log(const char *text)
{
    sdk_names[1] = text;
    sdk_scratch[0] = text[0];
}
void loader_elf_hle_fn(void) { sdk_counter--; }

void _ZN2nn4init5StartEmmPFvvES2_(void)
{
    if (nninitStartup) nninitStartup();
    nnMain();
}

__attribute__((constructor)) static void sdk_ctor(void) { sdk_counter *= 2; }
