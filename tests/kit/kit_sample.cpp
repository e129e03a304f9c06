/*
 * Builds a small intact volume and then damages it through a mapped Image, item by item from one
 * table. Each row pairs a description with the function that does the damage, so make_sample and
 * sample_damage_list walk the same rows in the same order. The functions that look up a path do so
 * in the image as it is at that moment, which ties them to the tree built here.
 */
#include "kit_sample.h"

#include "kit_image.h"

namespace kit {

namespace {

struct Damage {
    const char *what;
    void (*apply)(Image &img, const Layout &lay);
};

// Every item is one the checker repairs completely, so a second run finds the volume clean.
// Items that change names come last: the others find their records through the intact tree.
const Damage SAMPLE_DAMAGE[] = {
    {"a non-zero byte in the superblock's reserved area",
     [](Image &img, const Layout &) { img.set_sb_reserved(60, 0x5A); }},
    {"hello: a direct pointer past the end of the file (to a free block)",
     [](Image &img, const Layout &lay) {
         // hello has 100 bytes and fits in one block of 512, so its pointer 1 lies past the end.
         img.set_inode_direct(img.ino("hello"), 1, lay.nblocks - 8);
     }},
    {"a bitmap bit clear for a data block of docs/notes",
     [](Image &img, const Layout &) {
         // 1500 bytes take three blocks, so index 1 is the middle one.
         img.set_bitmap_bit(img.data_block(img.ino("docs/notes"), 1), false);
     }},
    {"a bitmap bit set for a free block",
     [](Image &img, const Layout &lay) { img.set_bitmap_bit(lay.nblocks - 3, true); }},
    {"docs: an unused entry with a name but no inode",
     [](Image &img, const Layout &) {
         uint32_t docs = img.ino("docs");
         img.set_entry_name(docs, img.entry_count(docs) - 1, "draft");
     }},
    {"src/lib: its \"..\" names the root instead of src",
     [](Image &img, const Layout &) {
         uint32_t lib = img.ino("src/lib");
         img.set_entry_ino(lib, img.entry_index(lib, ".."), OCHRE_ROOTDIR_INO);
     }},
    {"src: link count 5 where it should be 3",
     [](Image &img, const Layout &) { img.set_inode_linkcount(img.ino("src"), 5); }},
    {"docs/readme: link count 1 where its two entries make 2",
     [](Image &img, const Layout &) { img.set_inode_linkcount(img.ino("docs/readme"), 1); }},
    {"the volume name holding a colon",
     [](Image &img, const Layout &) { img.set_sb_volname("sample:"); }},
};

} // namespace

Layout make_sample(const std::string &path) {
    VolumeBuilder b("sample");
    VolumeBuilder::Node docs = b.dir("docs");
    b.file("docs/readme", 700, 'r');
    b.file("docs/notes", 1500, 'n');
    b.empty_slot(docs);
    b.dir("src");
    b.file("src/main.c", 3000, 'm');
    b.dir("src/lib");
    b.file("src/lib/util.c", 9000, 'u'); // 18 blocks: uses the indirect block
    b.file("hello", 100, 'h');
    b.hardlink("readme", "docs/readme");
    // Provides free blocks for the items that aim at nblocks - 8 and nblocks - 3; the two differ,
    // so neither item disturbs the other.
    b.extra_free(24);
    Layout lay = b.build(path);

    // Opened only after build, because the mapping keeps the size the file has at opening.
    Image img = Image::open(path);
    for (const Damage &d : SAMPLE_DAMAGE) {
        d.apply(img, lay);
    }
    img.sync();
    return lay;
}

std::vector<std::string> sample_damage_list() {
    std::vector<std::string> out;
    for (const Damage &d : SAMPLE_DAMAGE) {
        out.emplace_back(d.what);
    }
    return out;
}

} // namespace kit
