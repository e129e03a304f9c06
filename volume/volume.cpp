// Not yet implemented: every call reports ENOSYS.
#include "volume.h"

#include <cerrno>

namespace ochre::vol {

struct Volume {};

namespace {
Status nosys() {
    return {ENOSYS, "not implemented"};
}
} // namespace

void VolumeCloser::operator()(Volume *v) const {
    delete v;
}
Status vol_checkname(std::string_view /*name*/) {
    return nosys();
}
Status vol_checklabel(std::string_view /*label*/) {
    return nosys();
}
std::string vol_escape(std::string_view /*name*/) {
    return {};
}
Status vol_open(const char * /*path*/, Access /*access*/, VolumeHandle * /*out*/) {
    return nosys();
}
Status vol_opendev(std::unique_ptr<BlockDev> /*dev*/, VolumeHandle * /*out*/) {
    return nosys();
}
Status vol_close(VolumeHandle /*vol*/) {
    return nosys();
}
Status vol_flush(Volume & /*vol*/) {
    return nosys();
}
bool vol_writable(const Volume & /*vol*/) {
    return false;
}
Status vol_probe(BlockDev & /*dev*/, bool * /*isvolume*/) {
    return nosys();
}
Status vol_format(std::unique_ptr<BlockDev> /*dev*/, const FormatOptions & /*opt*/,
                  VolumeHandle * /*out*/) {
    return nosys();
}
Status vol_lookup(Volume & /*vol*/, std::string_view /*path*/, uint32_t * /*ino*/) {
    return nosys();
}
Status vol_lookupat(Volume & /*vol*/, uint32_t /*dir*/, std::string_view /*name*/,
                    uint32_t * /*ino*/) {
    return nosys();
}
Status vol_stat(Volume & /*vol*/, uint32_t /*ino*/, Stat * /*st*/) {
    return nosys();
}
Status vol_readdir(Volume & /*vol*/, uint32_t /*dir*/, std::vector<DirEntry> * /*entries*/) {
    return nosys();
}
Status vol_read(Volume & /*vol*/, uint32_t /*ino*/, uint64_t /*offset*/, void * /*buf*/,
                size_t /*len*/, size_t * /*got*/) {
    return nosys();
}
Status vol_write(Volume & /*vol*/, uint32_t /*ino*/, uint64_t /*offset*/, const void * /*buf*/,
                 size_t /*len*/) {
    return nosys();
}
Status vol_truncate(Volume & /*vol*/, uint32_t /*ino*/, uint64_t /*size*/) {
    return nosys();
}
Status vol_create(Volume & /*vol*/, uint32_t /*dir*/, std::string_view /*name*/,
                  const void * /*data*/, size_t /*len*/, uint32_t * /*ino*/) {
    return nosys();
}
Status vol_mkdir(Volume & /*vol*/, uint32_t /*dir*/, std::string_view /*name*/,
                 uint32_t * /*ino*/) {
    return nosys();
}
Status vol_rmdir(Volume & /*vol*/, uint32_t /*dir*/, std::string_view /*name*/) {
    return nosys();
}
Status vol_unlink(Volume & /*vol*/, uint32_t /*dir*/, std::string_view /*name*/) {
    return nosys();
}
Status vol_link(Volume & /*vol*/, uint32_t /*ino*/, uint32_t /*dir*/, std::string_view /*name*/) {
    return nosys();
}
Status vol_rename(Volume & /*vol*/, uint32_t /*fromdir*/, std::string_view /*fromname*/,
                  uint32_t /*todir*/, std::string_view /*toname*/) {
    return nosys();
}
std::string vol_label(const Volume & /*vol*/) {
    return {};
}
Status vol_setlabel(Volume & /*vol*/, std::string_view /*label*/) {
    return nosys();
}
StatFs vol_statfs(const Volume & /*vol*/) {
    return {};
}
Status vol_usage(Volume & /*vol*/, Usage * /*usage*/) {
    return nosys();
}
Status vol_orphans(Volume & /*vol*/, std::vector<Orphan> * /*orphans*/) {
    return nosys();
}

} // namespace ochre::vol
