// Module walk: the depth-first directory walk that both passes share.
//
// The walk keeps its own stack of directory frames instead of recursing, so the host stack
// never depends on the depth of the volume's tree, and one path buffer shared along the
// current branch instead of a path per level. A pass gives only what it does:
//   - on entering a directory: it builds the directory's frame and calls descend() with it,
//     while path() holds the directory's path (or it decides not to, and nothing is pushed);
//   - for each entry: entry(frame, k) for k from frame.next up to frame.end, with path() at
//     the directory's path; it may append the entry's name (childpath) and descend;
//   - on leaving: leave(frame), with path() at the directory's path again, after every
//     directory below it has been left.
// A child directory is therefore finished, its writes included, before the next entry of its
// parent is looked at: the order of visits, messages and writes is that of plain recursion.
// A frame needs the fields next, end (entries still to walk) and pathlen (set by descend).
#pragma once

#include "ochreformat.h"
#include "utils.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <utility>

// Whether an entry's name is exactly name, looking no further than the name field.
inline bool entrynamed(const ochre_direntry &e, const char *name) {
    return strncmp(e.od_name, name, OCHRE_NAMELEN) == 0;
}

inline bool entryisdot(const ochre_direntry &e) {
    return entrynamed(e, ".") || entrynamed(e, "..");
}

// Gives an entry the generated name "FSCK.<its inode>.<next unique number>", the one form of
// name both passes make.
inline void entrygivename(ochre_direntry &e) {
    snprintf(e.od_name, sizeof e.od_name, "FSCK.%lu.%lu", static_cast<unsigned long>(e.od_ino),
             static_cast<unsigned long>(uniqueid()));
}

template <typename Frame>
class DirWalk {
  public:
    // The path of the directory or entry being handled.
    const std::string &path() const { return path_; }

    // Makes the path that of an entry of the current directory: "%s/%s" of the directory's
    // path and the name, which is at most len bytes long (it may lack its terminator).
    void childpath(const char *name, size_t len) {
        path_ += '/';
        path_.append(name, strnlen(name, len));
    }

    // Pushes a directory's frame; the path buffer holds that directory's path.
    void descend(Frame &&f) {
        f.pathlen = path_.size();
        stack_.push_back(std::move(f));
    }

    // Starts at the root, whose path is rootpath: enterroot() pushes its frame (or not), then
    // the entries of every directory pushed are walked until the stack is empty.
    template <typename EnterRoot, typename Entry, typename Leave>
    void run(const char *rootpath, EnterRoot enterroot, Entry entry, Leave leave) {
        path_ = rootpath;
        enterroot();
        while (!stack_.empty()) {
            // A deque: pushing a child leaves this frame where it is.
            Frame &f = stack_.back();
            size_t depth = stack_.size();
            while (f.next < f.end && stack_.size() == depth) {
                uint32_t k = f.next++;
                path_.resize(f.pathlen);
                entry(f, k);
            }
            if (stack_.size() != depth) {
                continue;
            }
            path_.resize(f.pathlen);
            leave(f);
            stack_.pop_back();
        }
        std::deque<Frame>().swap(stack_);
        std::string().swap(path_);
    }

  private:
    std::deque<Frame> stack_; // the current branch, the root first
    std::string path_;        // the path of the current branch's deepest point
};
