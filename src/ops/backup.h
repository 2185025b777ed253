#pragma once

// `varnelo backup [--copy] DIR`: a point-in-time copy of the catalogue and
// its stored files, taken while the service runs. Run from the service's
// working directory (conf/config.json, the storage root).
//
// DIR gets the catalogue as a mariadb-dump file (one transaction, routines
// and triggers), every stored file that dump names as a content-addressed
// object (DIR/files/<sha256>: a hard link where DIR shares the storage
// root's file system, unless --copy; a synced copy otherwise) and the
// manifest tying the two together (manifest.tsv, written last). A backup
// into a DIR that holds one reuses its objects and removes those no longer
// named. Exit status 0 when the backup is whole, 1 when some entry has no
// file that matches the catalogue (named on standard error and marked in
// the manifest), 2 when no backup could be made (the previous one stays).
int runBackup(int argc, char** argv);

// `varnelo restore [--copy] [--partial] DIR`: puts a backup into the empty catalogue
// database of conf/config.json and an empty or missing storage root, checks
// every file placed against its digest, then runs the checks of `varnelo
// verify`. Refuses, changing nothing, when either is not empty or the
// backup is damaged or not whole (--partial restores a backup that is not
// whole without the entries it lacks, which the checks then report). Exit
// status 0 when the restored service verifies clean.
int runRestore(int argc, char** argv);
