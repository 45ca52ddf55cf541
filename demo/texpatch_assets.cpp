// The demo game's placeholder texture-patch files, written at build time
// into its RomFS: texpatch/ui0.sarc (an archive whose combined bundle holds
// the button and the icon) and texpatch/model0.bin (a model file holding
// both outfit variants).
// usage: demo_texpatch_assets <romfs folder>
#include <cstdio>
#include <string>
#include <sys/stat.h>

#include "demo/gamelib/scenarios/texpatch_pictures.h"
#include "demo/texpatch_files.h"

namespace {

using namespace texpatch_files;

texture picture(int p)
{
    const tpd_picture &pic = k_tpd_pictures[p];
    bytes data(pic.bytes);
    tpd_picture_bytes(p, data.data());
    return {pic.name, pic.file_format, pic.size, pic.size, data};
}

bool write(const std::string &path, const bytes &b)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: demo_texpatch_assets <romfs folder>\n");
        return 2;
    }
    const std::string dir = std::string(argv[1]) + "/texpatch";
    mkdir(dir.c_str(), 0755);
    const bytes ui = sarc({{"timg/__Combined.bntx", bntx({picture(TPD_BUTTON), picture(TPD_ICON)})}});
    const bytes mdl = model(bntx({picture(TPD_OUTFIT_BASE), picture(TPD_OUTFIT_VARIANT)}));
    if (!write(dir + "/ui0.sarc", ui) || !write(dir + "/model0.bin", mdl)) {
        std::fprintf(stderr, "demo_texpatch_assets: cannot write %s\n", dir.c_str());
        return 1;
    }
    return 0;
}
