// Worker threads for a codec session: a pool that runs the jobs of one
// CodecSession.run_jobs call in parallel and returns when all are done.
#pragma once

#include <pthread.h>
#include <sched.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

struct CodecSession;

// Pools of more threads than this are refused.
inline constexpr int CODEC_WORKER_POOL_MAX_THREADS = 64;

// Starts count worker threads for the session, then sets
// CodecSession.worker_pool, worker_count = count and run_jobs =
// codec_worker_pool_run_jobs. Returns 0, or -1 without a message: count out
// of 1..CODEC_WORKER_POOL_MAX_THREADS, the session already has a pool, memory
// or a thread could not be had. On failure no thread is left running, nothing
// is kept and the session keeps its job runner; when a thread failed to start,
// worker_count becomes the number that had started.
[[nodiscard]] int codec_worker_pool_create(CodecSession *s, int count);

// The pool's CodecSession.run_jobs: job i runs with args[i], once, on some
// worker; results (null or count ints) receive each job's result. Returns 0
// after every job has finished; count <= 0 returns at once without waking the
// workers. Without a pool the jobs run in the calling thread. Batches of one
// session must not overlap (only the thread inside a codec call issues them).
int codec_worker_pool_run_jobs(CodecSession *s, int (*job)(CodecSession *, void *), void **args, int *results,
                               int count);

// The calling thread's slot in its pool: 1..worker_count for a worker, the
// same for the worker's whole life; 0 for any other thread (the caller of
// run_jobs). Jobs that share work by slot find the same thread on the same
// slot from batch to batch, so data a job leaves in one batch is likely
// still in that thread's cache in the next.
int codec_worker_pool_thread_slot();

// For a job that waits on another job of its batch which took its index
// earlier (so is running, or done): polls ready() with a processor pause,
// yielding the processor between rounds once the wait grows long, as the
// job waited for may have been put off its processor.
template <typename Ready>
void codec_worker_pool_wait_for(Ready ready) {
    for (int round = 0; !ready(); round++) {
        for (int i = 0; i < 32; i++) {
#if defined(__x86_64__) || defined(__i386__)
            _mm_pause();
#elif defined(__aarch64__)
            asm volatile("yield");
#endif
        }
        if (round >= 64) sched_yield();
    }
}

// Stops and joins every worker, releases the pool, clears
// CodecSession.worker_pool and puts the default job runner back. Nothing
// without a pool.
void codec_worker_pool_destroy(CodecSession *s);

// Test seams. How worker threads are started (pthread_create semantics, no
// attributes). Null restores pthread_create. Set only while no pool is being
// created.
using CodecThreadStarter = int (*)(pthread_t *thread, void *(*routine)(void *), void *argument);
void codec_worker_pool_set_thread_starter(CodecThreadStarter starter);
// Wakes every thread waiting in the pool (workers and a caller of run_jobs)
// without changing anything, as a spurious wake-up would. Nothing without a pool.
void codec_worker_pool_wake_without_cause(CodecSession *s);
