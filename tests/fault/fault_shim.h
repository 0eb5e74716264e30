// The controls of the fault shim (fault_shim.c).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// From now on the calling thread's file-system calls are counted; call `fail_at` (1-based)
// fails with `error`, and so does every later one when `persistent`.
void zv_fault_arm(long fail_at, int error, int persistent);
// The same, counting only the calls of one function ("fsync", "renameat", ...; "fchmod"
// is counted only this way).
void zv_fault_arm_only(const char* name, long fail_at, int error, int persistent);
// The same, counting the reading calls instead (opens for reading, readdir, statx,
// fstatat, faccessat, close, fgetxattr).
void zv_fault_arm_reads(long fail_at, int error, int persistent);
// The same, counting only the reading calls of one function ("readdir", ...; "fstat",
// "read" and "fstatvfs" are counted only this way).
void zv_fault_arm_reads_only(const char* name, long fail_at, int error, int persistent);
// Stops counting; the number of calls counted since zv_fault_arm.
long zv_fault_disarm(void);
// fsync, fdatasync and syncfs succeed without syncing (a test about failures, not power
// cuts, need not wait for the disk).
void zv_fault_skip_syncs(int skip);

#ifdef __cplusplus
}
#endif
