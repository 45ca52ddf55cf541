// A stand-in for the outside FSR 4 Lite preparation tool, built for tests
// only: "pellum-fsr4prep --out <folder> --tools <folder>". It prints its
// argument vector, working folder and one environment variable, then acts
// as FSR4PREP_STANDIN says:
//   ok       progress phases, a record step in a child of its own, the four
//            model files made in a temporary folder renamed into --out, exit 0
//   proton   exit 3          fail   exit 1          empty  exit 0, no files
//   hang     a child that sleeps, both pids in standin.pids, then sleeps
//   killed   the record child is killed after writing one file half; exit 1
// Progress phases are written whole (temporary file and rename).
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

const char *const kTiers[] = {"t1080_m0", "t1080_m1", "t2160_m0", "t2160_m1"};
constexpr size_t kWeightBytes = 27392;

void progress(const char *phase, int n, int total)
{
    FILE *f = fopen("fsr4-progress.txt.part", "w");
    if (!f) return;
    fprintf(f, "%s %d %d\n", phase, n, total);
    fclose(f);
    rename("fsr4-progress.txt.part", "fsr4-progress.txt");
}

bool write_weights(const std::string &dir, const char *tier, size_t bytes)
{
    std::string d = dir + "/lite";
    mkdir(dir.c_str(), 0755);
    mkdir(d.c_str(), 0755);
    d += std::string("/") + tier;
    mkdir(d.c_str(), 0755);
    FILE *f = fopen((d + "/initializer.bin").c_str(), "wb");
    if (!f) return false;
    std::vector<char> bytes_out(bytes, 0x5a);
    bool ok = fwrite(bytes_out.data(), 1, bytes, f) == bytes;
    return fclose(f) == 0 && ok;
}

// The record step, as a child of the tool's own.
int record(const std::string &tmp, bool die_half_way)
{
    pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
        for (int i = 0; i < 4; i++) {
            if (die_half_way) {
                write_weights(tmp, kTiers[i], kWeightBytes / 2);
                raise(SIGKILL);
            }
            if (!write_weights(tmp, kTiers[i], kWeightBytes)) _exit(1);
            progress("record", i + 1, 4);
        }
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

int prepare(const std::string &out, bool die_half_way)
{
    progress("download", 1, 2);
    progress("download", 2, 2);
    const std::string tmp = out + ".part." + std::to_string(getpid());
    if (record(tmp, die_half_way) != 0) return 1;
    progress("translate", 1, 1);
    // Only a whole folder takes the output's name.
    rmdir(out.c_str());
    return rename(tmp.c_str(), out.c_str()) == 0 ? 0 : 1;
}

int hang()
{
    pid_t child = fork();
    if (child == 0) {
        for (;;) pause();
    }
    FILE *f = fopen("standin.pids", "w");
    if (f) {
        fprintf(f, "%d %d\n", (int)getpid(), (int)child);
        fclose(f);
    }
    for (;;) pause();
}

} // namespace

int main(int argc, char **argv)
{
    for (int i = 0; i < argc; i++) printf("arg %d: %s\n", i, argv[i]);
    char cwd[4096];
    printf("cwd: %s\n", getcwd(cwd, sizeof cwd) ? cwd : "?");
    const char *mark = getenv("FSR4PREP_MARK");
    printf("mark: %s\n", mark ? mark : "(unset)");
    fflush(stdout);
    std::string out;
    for (int i = 1; i + 1 < argc; i++)
        if (!strcmp(argv[i], "--out")) out = argv[i + 1];
    const char *mode = getenv("FSR4PREP_STANDIN");
    std::string m = mode ? mode : "ok";
    if (m == "proton") return 3;
    if (m == "fail") return 1;
    if (m == "empty") return 0;
    if (m == "hang") return hang();
    if (out.empty()) return 1;
    return prepare(out, m == "killed");
}
