// Disk images read in place with The Sleuth Kit: raw or split images of UFS, ext2/3/4, FAT,
// NTFS, HFS+ and ISO 9660 file systems, partitioned (DOS, GPT, Sun, BSD labels) or not.
// Allocated files only; the image is only read. Only a file on disk: a file system is read
// by seeking about, which a member of another container can't be.
#pragma once

#include "containers.h"

// Whether a file's start bears the signature of a partition table or a file system.
bool is_disk_image_start(const unsigned char* bytes, size_t size);

// Hands out the allocated regular files of the image's file systems; false when The Sleuth
// Kit finds neither a volume system nor a file system in it.
bool walk_disk_image(const std::string& path, const std::string& name, const member_visitor& visit,
                     container_walk& result);
