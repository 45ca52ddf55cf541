#pragma once
/* Folder-tree helpers of the saves and the file-system service. None of them
 * follows a symbolic link: a link inside a tree is deleted or copied as a
 * link, never entered. */
#ifdef __cplusplus
extern "C" {
#endif

/* Deletes the tree at path, keeping the top folder when keep_top is not 0.
 * A path that is not a folder is deleted as a file (keep_top or not).
 * Returns 0 or the host error number (ENOENT when nothing is there). */
int save_tree_delete(const char *path, int keep_top);

/* Copies the folder src into dst (created when missing; an existing folder is
 * merged into), then flushes every file and folder of dst to the disk.
 * The holes of sparse files stay holes. Links are copied as links; sockets, pipes and devices are skipped with a
 * line. A failed read, a short write or an entry that cannot be read fails
 * the copy: 0, or -1 with errno set. */
int save_tree_copy(const char *src, const char *dst);

/* Flushes every file and folder of the tree to the disk; 0 or -1 (errno). */
int save_tree_flush(const char *path);

/* Flushes the folder that holds path (".": the working folder), so that a
 * rename or removal of path itself reaches the disk. 0 or -1 (errno). */
int save_flush_parent(const char *path);

#ifdef __cplusplus
}
#endif
