// Copying between host directory trees and a volume: the work of `mkfs.ochre -d`,
// `ochrefs put`, `get` and `rescue`.
//
// An import scans the host tree first and checks everything the format cannot hold (names,
// sizes, directory sizes, kinds of file, the space needed) before anything is written, so a
// refused import leaves the volume as it was. Hard links within what is imported stay links.
// Walks use explicit stacks, never recursion, whatever the depth of either tree.
#pragma once

#include "volume.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ochre::vol {

inline constexpr uint32_t HOST_NONE = 0xFFFFFFFFu;

struct HostNode {
    std::string path;    // host path
    std::string name;    // its name on the volume
    uint32_t parent = 0; // index of the parent node, or HOST_NONE for a top node
    bool dir = false;
    uint32_t size = 0;                 // bytes (files)
    uint32_t entries = 0;              // entries (directories), "." and ".." not counted
    uint32_t linkof = HOST_NONE;       // a later name of an earlier node (a hard link)
    uint64_t hostdev = 0, hostino = 0; // identity of a file with several host links
};

struct HostTree {
    std::vector<HostNode> nodes; // every parent before its children
    uint64_t blocks = 0;         // blocks the nodes need on a volume
    uint64_t files = 0, dirs = 0, bytes = 0;
};

// Adds the host file or directory at path as a top node named name (with what it holds when
// recursive; a directory without recursive is refused with EISDIR).
Status host_scan(HostTree &tree, const std::string &path, const std::string &name, bool recursive);
// Adds every entry of the host directory dir as a top node.
Status host_scancontents(HostTree &tree, const std::string &dir);

// Blocks a volume of nblocks needs besides the tree: superblock, root inode, bitmap, and the
// root's entries for the given number of top nodes.
uint64_t host_overhead(uint32_t nblocks, uint64_t topnodes);
// The smallest block count whose volume holds the tree, plus a tenth and at least 64 blocks.
uint64_t host_fitblocks(const HostTree &tree);

// Writes the tree into directory dir of the volume: checks the top names against dir, the
// entries dir can take and the space, then makes every node. On a refusal nothing is written.
Status host_import(Volume &vol, const HostTree &tree, uint32_t dir);

// Copies file or directory ino (with everything below it) to the new host path dest, which
// must not exist; from is its path on the volume, for naming what is skipped. Hard links among
// the copied files become host hard links. A damaged entry or inode below ino is passed over
// and listed in counts->skipped; a failure on the host or of the device ends the copy.
// Several exports that share links keep them shared by passing one ExportLinks; a directory
// that one of them copied is not copied again by the others.
struct ExportCounts {
    uint64_t files = 0, dirs = 0, bytes = 0;
    std::vector<Skipped> skipped;
};
struct ExportLinks {
    std::unordered_map<uint32_t, std::string> first; // inode -> the host path written for it
    BlockSet dirs;                                   // directories copied
};
Status host_export(Volume &vol, uint32_t ino, std::string_view from, const std::string &dest,
                   ExportCounts *counts, ExportLinks *links = nullptr);

} // namespace ochre::vol
