// mkseeds DIR: writes the starting inputs of a fuzzing campaign into DIR, one small image
// per file: every scenario volume of the checker's end-to-end tests (damaged as there) that
// fits the size limit, and a few further shapes that the scenarios do not start from.
//
#include "../checker/scenario_table.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

using kit::Image;
using kit::Layout;
using kit::VolumeBuilder;
using Node = VolumeBuilder::Node;

// Larger images make every execution slower; the few scenarios above this size test sheer
// size, which mutations of small volumes reach as well (through the size fields).
constexpr std::uintmax_t MAX_SEED_BYTES = 96 * 1024;

struct Extra {
    const char *name;
    std::function<void(VolumeBuilder &)> make;
    std::function<void(Image &, const Layout &)> damage;
};

void nodamage(Image &, const Layout &) {}

// The small tree that most scenarios start from.
void basictree(VolumeBuilder &b) {
    b.file("notes", 1000, 0x11);
    b.dir("docs");
    b.file("docs/readme", 600, 0x22);
    b.dir("src");
    b.file("src/main.c", 2000, 0x33);
}

// Shapes that reach code the scenario volumes start far from: several levels of
// directories, hard links, holes, the indirect block of a file and of a directory, blocks
// shared between records, and free slots to grow into.
const std::vector<Extra> extras = {
    {"chain_six_deep", [](VolumeBuilder &b) { b = kit::dir_chain(6); }, nodamage},
    {"wide_three_dirs", [](VolumeBuilder &b) { b = kit::wide_tree(12, 4, 100); }, nodamage},
    {"mixed_tree",
     [](VolumeBuilder &b) {
         basictree(b);
         b.file("src/lib/util.c", 9000, 0x44); // past the direct pointers: indirect block
         b.hardlink("docs/alias", "notes");
         b.hardlink("src/lib/alias", "notes");
         b.mksparse(b.node("docs"), "holes", 20000);
         b.empty_slot(b.node("src"));
         b.empty_slot(b.root());
         b.extra_free(8);
     },
     nodamage},
    {"dir_with_indirect",
     [](VolumeBuilder &b) {
         // Links to one file, so that 124 entries need no inode blocks of their own.
         Node d = b.dir("many");
         Node f = b.file("target", 10);
         for (int i = 0; i < 124; i++) {
             b.link(d, "e" + std::to_string(i), f);
         }
     },
     nodamage},
    {"file_names_inode_of_dir", basictree,
     [](Image &img, const Layout &) {
         img.set_entry_ino(1, img.path_entry("notes"), img.ino("docs"));
     }},
    {"dir_data_is_bitmap", basictree,
     [](Image &img, const Layout &) { img.set_inode_direct(img.ino("docs"), 0, 2); }},
    {"inode_is_bitmap", basictree,
     [](Image &img, const Layout &) {
         img.set_entry_ino(1, img.path_entry("notes"), OCHRE_FREEMAP_START);
     }},
    {"file_data_is_dir_block", basictree,
     [](Image &img, const Layout &) {
         img.set_inode_direct(img.ino("notes"), 0, img.data_block(img.ino("src"), 0));
     }},
    {"indirect_is_inode",
     [](VolumeBuilder &b) {
         b.file("big", 9000, 0x55);
         b.file("small", 10);
     },
     [](Image &img, const Layout &) { img.set_inode_indirect(img.ino("big"), img.ino("small")); }},
    {"dir_full_past_block_143",
     [](VolumeBuilder &b) {
         // 1144 slots, all in use (the most that blocks 0 to 142 hold), all but "." and ".."
         // links to one file.
         Node d = b.dir("full");
         Node f = b.file("target", 10);
         for (int i = 0; i < 1142; i++) {
             b.link(d, "l" + std::to_string(i), f);
         }
     },
     [](Image &img, const Layout &) {
         // "." renamed and the size past block 142: "." can only go where no block can be.
         uint32_t d = img.ino("full");
         img.set_entry_name(d, 0, "dot");
         img.set_inode_size(d, 1152 * 64);
     }},
    {"inode_is_bitmap_read_as_file",
     [](VolumeBuilder &b) {
         basictree(b);
         b.total_blocks(64);
     },
     [](Image &img, const Layout &) {
         img.set_entry_ino(1, img.path_entry("notes"), OCHRE_FREEMAP_START);
         // Bytes 4 and 5 of the bitmap are the inode's type: 1 (block 40 shown used), until
         // the bitmap repair makes it 2 (block 41, which a file uses, shown used instead).
         img.set_inode_direct(img.ino("src/main.c"), 1, 41);
         for (uint32_t b = 32; b < 48; b++) {
             img.set_bitmap_bit(b, b == 40);
         }
     }},
    {"inode_is_bitmap_read_as_dir",
     [](VolumeBuilder &b) {
         basictree(b);
         b.total_blocks(64);
     },
     [](Image &img, const Layout &) {
         img.set_entry_ino(1, img.path_entry("notes"), OCHRE_FREEMAP_START);
         for (uint32_t b = 32; b < 48; b++) {
             img.set_bitmap_bit(b, b == 41);
         }
     }},
    {"root_size_huge", basictree,
     [](Image &img, const Layout &) { img.set_inode_size(1, 0x00100040); }},
};

bool write_seed(const std::string &dir, const std::string &name, VolumeBuilder &b,
                const std::function<void(Image &, const Layout &)> &damage) {
    std::string path = dir + "/" + name + ".img";
    Layout lay = b.build(path);
    {
        Image img = Image::open(path);
        damage(img, lay);
        img.sync();
    }
    if (std::filesystem::file_size(path) > MAX_SEED_BYTES) {
        std::filesystem::remove(path);
        std::printf("skipped %s (%u blocks)\n", name.c_str(), lay.nblocks);
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "Usage: mkseeds DIR\n");
        return 1;
    }
    std::string dir = argv[1];
    try {
        std::filesystem::create_directories(dir);
        int written = 0;
        for (const scenario::Scenario &s : scenario::all()) {
            VolumeBuilder b;
            s.make(b);
            written += write_seed(dir, s.name, b, s.damage) ? 1 : 0;
        }
        for (const Extra &e : extras) {
            VolumeBuilder b;
            e.make(b);
            written += write_seed(dir, e.name, b, e.damage) ? 1 : 0;
        }
        std::string sample = dir + "/sample.img";
        kit::make_sample(sample);
        written++;
        std::printf("%d seeds in %s\n", written, dir.c_str());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "mkseeds: %s\n", e.what());
        return 1;
    }
    return 0;
}
