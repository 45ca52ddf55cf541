#pragma once
/* Save folders with a journal and timestamped backups.
 *
 * While the game changes a save folder S, S.journal holds its last committed
 * state; the next registration of S puts that state back when a run stopped
 * before its commit. Every step that another run could find half done is
 * either redone from a complete copy or made by one rename:
 *   S.journal.tmp   the journal being written (deleted at registration: S is
 *                   still the committed state then)
 *   S.journal       complete, flushed, and made by one rename
 *   S.journal.old   a journal being deleted, renamed aside first
 *   S.restore.tmp   the journal's copy that replaces S at a restore
 *   S.replaced      the folder a restore replaced, being moved to the backups
 *   S.replaced.old  the same, copied to the backups and being deleted
 * so that S always holds exactly the old or the new committed state.
 *
 * No state is dropped for another: the folder a put-back replaces (half
 * written, or newer than the journal when a journal outlived a later
 * commit) and a journal that a commit made stale are moved into the backup
 * folder as "N_<time>_replaced" and "N_<time>_journal", names that pruning
 * keeps (whatever TAVO_SAVE_BACKUPS says).
 *
 * S may be a link to a folder (the user's choice of where the save lives):
 * the names above then lie beside its target, a put-back swaps the target
 * and keeps the link, and backups copy the target into S's backup folder.
 * Links inside the save are never followed. */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SAVE_JOURNAL_SLOTS 8
#define SAVE_PATH_MAX 1024
#define SAVE_BACKUPS_KEPT 5

/* Registers the save folder S (it exists): the first registration of S in a
 * run puts back an uncommitted save and makes a backup (unless
 * TAVO_SAVE_BACKUPS reads as the number 0). When the put-back fails the slot
 * is pinned: its journal is never written over. Returns S's journal slot, or
 * -1 when the table is full, the path is too long, S is a link to no folder,
 * or TAVO_SAVE_JOURNAL_OFF is present (then nothing else happens but a line
 * once per run when an earlier run's journal lies beside S). */
int save_register(const char *save_dir);

/* Writes the journal of the slot before its first change after a commit
 * (slot -1: nothing). */
void save_journal_begin(int slot);

/* Commits the slot when it changed since the last commit: flushes the save
 * to the disk and removes its journal; a pinned slot's journal is moved to
 * the backups instead (slot -1: nothing). */
void save_commit(int slot);

/* The slot's save folder, "" for a slot that is not in use. */
const char *save_slot_path(int slot);

/* Makes one backup of S in its backup folder and keeps the newest five.
 * True when a backup was made; false when S is empty or cannot be listed,
 * or the copy failed (nothing partial is left). */
bool save_backup(const char *save_dir);

/* The backup folder of S: "<parent of S>/backup", or "backup". */
void save_backup_dir(const char *save_dir, char *out, size_t out_size);

/* Forgets every slot (tests; a run never removes a slot). */
void save_journal_forget_all(void);

#ifdef __cplusplus
}
#endif
