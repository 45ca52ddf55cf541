/* The "main" module of the real-linker fixture: what a game's own code
 * imports and how it refers to it, compiled and linked by clang and lld. */
extern int sdk_counter;
extern int sdk_table[4];
extern void sdk_log(const char *text);
extern void loader_elf_hle_fn(void);   /* the test binary has a host row for it */
extern void loader_elf_nobody(int);     /* defined nowhere */
extern void loader_elf_weak_fn(void) __attribute__((weak));
extern int loader_elf_weak_data __attribute__((weak));

int main_counter = 3;
static int main_hidden = 9;
int *main_self_ptr = &main_counter;           /* ABS64 against our own symbol */
int *main_hidden_ptr = &main_hidden;          /* RELATIVE */
int *main_sdk_ptr = &sdk_counter;             /* ABS64 against the sdk */
int *main_sdk_table_2 = &sdk_table[2];        /* ABS64 with an addend */
void (*main_weak_fp)(void) = loader_elf_weak_fn;
void (*main_hle_fp)(void) = loader_elf_hle_fn;
const char *main_title = "real linker";

static void main_ctor(void) { main_counter++; }
__attribute__((section(".init_array"), used)) static void (*main_init_entry)(void) = main_ctor;

void nnMain(void)
{
    sdk_log(main_title);
    loader_elf_hle_fn();
    loader_elf_nobody(main_counter);
    if (loader_elf_weak_fn) loader_elf_weak_fn();
    sdk_counter += main_hidden;
}

void *main_sdk_log_address(void) { return (void *)&sdk_log; }
int main_weak_data(void) { return &loader_elf_weak_data ? loader_elf_weak_data : -1; }
