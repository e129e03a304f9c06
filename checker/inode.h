// Module inode: the table of every inode that Phase 1 met, and Phase 3's link counts.
#pragma once

#include <cstdint>

struct inodeinfo {
    uint32_t ino;
    uint32_t linkcount; // directory entries naming this file, counted in Phase 2
    uint32_t visited;   // 1 once Phase 2 has entered this directory
    int32_t type;       // OCHRE_TYPE_FILE or OCHRE_TYPE_DIR, as met in Phase 1
};

// Empties the table and releases its memory, as at the start of a run.
void inode_reset();
// 0 when ino was appended now, 1 when it was already in the table (nothing changes).
int inode_add(uint32_t ino, int type);
// Notes the link count that the inode just added holds on disk.
void inode_notelinks(uint32_t ino, uint16_t links);
// Once sorted: the type and link count Phase 1 read of an inode in the table, as long as this
// run has not written its block since (they are then what a read would give); false otherwise.
bool inode_ondisk(uint32_t ino, uint16_t *type, uint16_t *links);
// Whether Phase 1 entered the inode in the table.
bool inode_known(uint32_t ino);
// The type recorded for an inode already in the table.
int inode_recordedtype(uint32_t ino);
void inode_sorttable();
int inode_visitdir(uint32_t ino);
void inode_addlink(uint32_t ino);
void inode_adjust_filelinks();

// Read-only view for tests and the summary of the run.
uint32_t inode_count();
const inodeinfo *inode_table();
uint32_t inode_capacity();
