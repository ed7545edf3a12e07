#include "codec/worker_pool.h"

#include <atomic>
#include <sched.h>

#include <chrono>
#include <cstdint>

#include "codec/codec_session.h"
#include "codec/picture_pool.h"
#include "util/memory.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

// Jobs are handed out from one atomic word, `state`: the batch number in the
// high 32 bits, the next job index in the low 32. The caller publishes a
// batch by writing its description (job, args, results, count) and then
// storing (batch, 0); every thread, the caller included, takes an index by a
// compare-and-swap that keeps the batch number, so a worker still holding an
// old batch number can never take an index of a newer batch. Before a new
// description is written the old batch is closed ((batch, CLOSED)): a worker
// that read any part of a newer description (acquire) then fails its
// compare-and-swap, so a job only ever runs with the description of the batch
// whose index it took. `remaining` counts jobs not yet finished; whoever
// finishes the last one wakes the caller once (unless it is the caller).
//
// Between batches an idle worker spins a while on `state`, then sleeps on the
// work condition. The caller wakes only as many sleepers as the batch has jobs
// beyond its own share that spinning workers do not already cover. Sleeping
// is ordered against publishing through `sleepers` (sequentially consistent
// on both sides), so a batch is never missed: either the caller sees the
// sleeper and signals under the mutex, or the sleeper sees the batch before it
// waits.
namespace {

constexpr uint32_t CLOSED = 0xffffffffu;
// How long an idle thread spins before it sleeps: long enough to bridge the
// gap between the batches of consecutive pictures, short enough to cost little
// when batches are rare. Bounded by time, as a pause takes from a few to over a
// hundred cycles depending on the processor.
constexpr std::chrono::microseconds SPIN_TIME{400};
// After this much of it the spinner yields its processor between checks: on
// an idle processor a yield returns at once.
constexpr std::chrono::microseconds YIELD_AFTER{20};

inline void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Spins until done() holds or SPIN_TIME has passed; returns done().
template <typename Done>
bool spin_until(Done done) {
    if (done()) return true;
    const auto start = std::chrono::steady_clock::now();
    const auto yield_from = start + YIELD_AFTER, deadline = start + SPIN_TIME;
    for (;;) {
        for (int i = 0; i < 64; i++) {
            cpu_pause();
            if (done()) return true;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return done();
        // On a machine with more runnable threads than processors, a
        // spinner keeps a processor from the thread it waits for (or from
        // the work of other programs, which then preempt ours mid-job).
        if (now >= yield_from) sched_yield();
    }
}

inline uint64_t pack(uint32_t batch, uint32_t index) { return (static_cast<uint64_t>(batch) << 32) | index; }
inline uint32_t batch_of(uint64_t v) { return static_cast<uint32_t>(v >> 32); }
inline uint32_t index_of(uint64_t v) { return static_cast<uint32_t>(v); }

}  // namespace

struct CodecWorkerPool {
    pthread_t *threads;
    int thread_count;  // threads started (or being started); destroy joins them all
    CodecSession *session;

    // The published batch; written by the caller only while no batch is open.
    std::atomic<CodecJobRoutine> job;
    std::atomic<void **> args;
    std::atomic<int *> results;  // null: results are discarded
    std::atomic<int> job_count;

    std::atomic<uint64_t> state;
    std::atomic<int> remaining;
    std::atomic<int> spinning;  // idle workers still spinning
    std::atomic<int> sleepers;  // idle workers on (or about to wait on) the work condition
    std::atomic<int> stop;

    pthread_mutex_t mutex;
    pthread_cond_t work;
    pthread_cond_t all_done;
    int started;  // workers that have come up (under the mutex)
};

namespace {

int start_with_pthread(pthread_t *thread, void *(*routine)(void *), void *argument) {
    return pthread_create(thread, nullptr, routine, argument);
}

CodecThreadStarter g_thread_starter = start_with_pthread;

// 0 in every thread but a pool's workers, which take 1.. as they come up.
thread_local int t_slot = 0;

// Runs jobs of batch `batch` until none is left to take. Returns true when
// this thread finished the batch's last job.
bool run_batch(CodecWorkerPool *pool, uint32_t batch) {
    CodecSession *s = pool->session;
    const CodecJobRoutine job = pool->job.load(std::memory_order_acquire);
    void **const args = pool->args.load(std::memory_order_acquire);
    int *const results = pool->results.load(std::memory_order_acquire);
    const uint32_t count = static_cast<uint32_t>(pool->job_count.load(std::memory_order_acquire));
    uint64_t v = pool->state.load(std::memory_order_acquire);
    bool last = false;
    for (;;) {
        if (batch_of(v) != batch || index_of(v) >= count) return last;
        if (!pool->state.compare_exchange_weak(v, v + 1, std::memory_order_acq_rel, std::memory_order_acquire))
            continue;
        const uint32_t index = index_of(v);
        const int result = job(s, args[index]);
        if (results) results[index] = result;
        last = pool->remaining.fetch_sub(1, std::memory_order_acq_rel) == 1;
        v = pool->state.load(std::memory_order_acquire);
    }
}

void *codec_worker_pool_worker(void *argument) {
    auto *pool = static_cast<CodecWorkerPool *>(argument);
    // The batch number is read before creation can return: read later, it
    // could already be that of the first batch, which the worker would skip.
    pthread_mutex_lock(&pool->mutex);
    uint32_t seen = batch_of(pool->state.load(std::memory_order_acquire));
    t_slot = ++pool->started;
    pthread_cond_signal(&pool->all_done);
    pthread_mutex_unlock(&pool->mutex);
    for (;;) {
        // Spin a while for the next batch, then sleep.
        pool->spinning.fetch_add(1, std::memory_order_seq_cst);
        const bool woke = spin_until([&] {
            return batch_of(pool->state.load(std::memory_order_acquire)) != seen ||
                   pool->stop.load(std::memory_order_acquire);
        });
        if (!woke) {
            pthread_mutex_lock(&pool->mutex);
            pool->sleepers.fetch_add(1, std::memory_order_seq_cst);
            pool->spinning.fetch_sub(1, std::memory_order_seq_cst);
            while (batch_of(pool->state.load(std::memory_order_seq_cst)) == seen &&
                   !pool->stop.load(std::memory_order_seq_cst))
                pthread_cond_wait(&pool->work, &pool->mutex);
            pool->sleepers.fetch_sub(1, std::memory_order_seq_cst);
            pthread_mutex_unlock(&pool->mutex);
        } else {
            pool->spinning.fetch_sub(1, std::memory_order_seq_cst);
        }
        if (pool->stop.load(std::memory_order_acquire)) break;
        seen = batch_of(pool->state.load(std::memory_order_acquire));
        if (run_batch(pool, seen)) {
            pthread_mutex_lock(&pool->mutex);
            pthread_cond_signal(&pool->all_done);
            pthread_mutex_unlock(&pool->mutex);
        }
    }
    return nullptr;
}

void free_pool(CodecWorkerPool *pool) {
    memory_free(pool->threads);
    pool->~CodecWorkerPool();
    memory_free(pool);
}

}  // namespace

int codec_worker_pool_thread_slot() { return t_slot; }

void codec_worker_pool_set_thread_starter(CodecThreadStarter starter) {
    g_thread_starter = starter ? starter : start_with_pthread;
}

int codec_worker_pool_create(CodecSession *s, int count) {
    if (!s || count < 1 || count > CODEC_WORKER_POOL_MAX_THREADS || s->worker_pool) return -1;
    void *memory = memory_alloc_zeroed(sizeof(CodecWorkerPool));
    if (!memory) return -1;
    auto *pool = new (memory) CodecWorkerPool{};
    pool->session = s;
    pool->state.store(pack(0, CLOSED), std::memory_order_relaxed);
    pool->threads = static_cast<pthread_t *>(memory_alloc_zeroed(sizeof(pthread_t) * static_cast<size_t>(count)));
    if (!pool->threads) {
        free_pool(pool);
        return -1;
    }
    if (pthread_mutex_init(&pool->mutex, nullptr) != 0) {
        free_pool(pool);
        return -1;
    }
    if (pthread_cond_init(&pool->all_done, nullptr) != 0) {
        pthread_mutex_destroy(&pool->mutex);
        free_pool(pool);
        return -1;
    }
    if (pthread_cond_init(&pool->work, nullptr) != 0) {
        pthread_cond_destroy(&pool->all_done);
        pthread_mutex_destroy(&pool->mutex);
        free_pool(pool);
        return -1;
    }

    pool->thread_count = count;
    s->worker_count = count;
    s->worker_pool = pool;

    for (int i = 0; i < count; i++) {
        if (g_thread_starter(&pool->threads[i], codec_worker_pool_worker, pool) != 0) {
            pool->thread_count = i;
            s->worker_count = i;
            auto *previous_runner = s->run_jobs;
            codec_worker_pool_destroy(s);
            s->run_jobs = previous_runner;
            return -1;
        }
    }
    pthread_mutex_lock(&pool->mutex);
    while (pool->started < count) pthread_cond_wait(&pool->all_done, &pool->mutex);
    pthread_mutex_unlock(&pool->mutex);
    s->run_jobs = codec_worker_pool_run_jobs;
    return 0;
}

int codec_worker_pool_run_jobs(CodecSession *s, int (*job)(CodecSession *, void *), void **args, int *results,
                               int count) {
    if (count <= 0) return 0;
    CodecWorkerPool *pool = s->worker_pool;
    if (!pool) return codec_session_default_run_jobs(s, job, args, results, count);

    // The previous batch was closed when its call returned; describe this one.
    const uint32_t batch = batch_of(pool->state.load(std::memory_order_relaxed)) + 1;
    pool->job.store(job, std::memory_order_release);
    pool->args.store(args, std::memory_order_release);
    pool->results.store(results, std::memory_order_release);
    pool->job_count.store(count, std::memory_order_release);
    pool->remaining.store(count, std::memory_order_relaxed);
    pool->state.store(pack(batch, 0), std::memory_order_seq_cst);

    // The caller takes one share; spinning workers come by themselves.
    int wanted = (count - 1 < pool->thread_count ? count - 1 : pool->thread_count) -
                 pool->spinning.load(std::memory_order_seq_cst);
    if (wanted > 0 && pool->sleepers.load(std::memory_order_seq_cst) > 0) {
        pthread_mutex_lock(&pool->mutex);
        if (wanted >= pool->thread_count)
            pthread_cond_broadcast(&pool->work);
        else
            for (int i = 0; i < wanted; i++) pthread_cond_signal(&pool->work);
        pthread_mutex_unlock(&pool->mutex);
    }

    run_batch(pool, batch);

    if (!spin_until([&] { return pool->remaining.load(std::memory_order_acquire) == 0; })) {
        pthread_mutex_lock(&pool->mutex);
        while (pool->remaining.load(std::memory_order_acquire) != 0) pthread_cond_wait(&pool->all_done, &pool->mutex);
        pthread_mutex_unlock(&pool->mutex);
    }
    // Close the batch before its description can be rewritten, and keep
    // nothing of the caller's arrays past the call.
    pool->state.store(pack(batch, CLOSED), std::memory_order_seq_cst);
    pool->job.store(nullptr, std::memory_order_release);
    pool->args.store(nullptr, std::memory_order_release);
    pool->results.store(nullptr, std::memory_order_release);
    pool->job_count.store(0, std::memory_order_release);
    return 0;
}

void codec_worker_pool_destroy(CodecSession *s) {
    CodecWorkerPool *pool = s ? s->worker_pool : nullptr;
    if (!pool) return;
    pthread_mutex_lock(&pool->mutex);
    pool->stop.store(1, std::memory_order_seq_cst);
    pthread_cond_broadcast(&pool->work);
    pthread_mutex_unlock(&pool->mutex);
    for (int i = 0; i < pool->thread_count; i++) pthread_join(pool->threads[i], nullptr);
    pthread_cond_destroy(&pool->work);
    pthread_cond_destroy(&pool->all_done);
    pthread_mutex_destroy(&pool->mutex);
    free_pool(pool);
    s->worker_pool = nullptr;
    s->run_jobs = codec_session_default_run_jobs;
}

void codec_worker_pool_wake_without_cause(CodecSession *s) {
    CodecWorkerPool *pool = s ? s->worker_pool : nullptr;
    if (!pool) return;
    pthread_mutex_lock(&pool->mutex);
    pthread_cond_broadcast(&pool->work);
    pthread_cond_broadcast(&pool->all_done);
    pthread_mutex_unlock(&pool->mutex);
}
