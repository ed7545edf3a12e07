#include "codec/worker_pool.h"

#include <cstdint>

#include "codec/codec_session.h"
#include "codec/picture_pool.h"
#include "util/memory.h"

// One mutex guards every field; jobs run outside it. Job indices are handed
// out from next_job: at start-up each worker takes its id from it, and in a
// batch worker k first runs job k (when there is one) and then takes indices
// from next_job, which starts at the worker count. Every worker that ran a job
// takes exactly one index too many, so the batch is over exactly when next_job
// reaches job_count + thread_count, whichever order the workers arrive in.
// Workers never read the batch's arrays outside a batch: a worker that wakes
// with nothing new (batch unchanged) goes back to waiting.
struct CodecWorkerPool {
    pthread_t *threads;
    CodecJobRoutine job;
    void **args;
    int *results;  // null: results are discarded
    int result_slots;
    int job_count;
    pthread_cond_t all_done;
    pthread_cond_t work;
    pthread_mutex_t mutex;
    int64_t next_job;  // 64 bits: job_count + thread_count must not wrap
    int stop;
    int thread_count;  // threads started (or being started); destroy joins them all
    uint64_t batch;    // bumped for every published batch
};

namespace {

int start_with_pthread(pthread_t *thread, void *(*routine)(void *), void *argument) {
    return pthread_create(thread, nullptr, routine, argument);
}

CodecThreadStarter g_thread_starter = start_with_pthread;

bool batch_finished(const CodecWorkerPool *pool) {
    return pool->next_job >= static_cast<int64_t>(pool->job_count) + pool->thread_count;
}

void *codec_worker_pool_worker(void *argument) {
    auto *s = static_cast<CodecSession *>(argument);
    CodecWorkerPool *pool = s->worker_pool;

    pthread_mutex_lock(&pool->mutex);
    const int64_t id = pool->next_job++;
    uint64_t seen_batch = pool->batch;
    int64_t index = id;
    for (;;) {
        while (index < pool->job_count) {
            CodecJobRoutine job = pool->job;
            void *job_argument = pool->args[index];
            int *results = pool->results;
            int slot = results ? static_cast<int>(index % pool->result_slots) : 0;
            pthread_mutex_unlock(&pool->mutex);
            int result = job(s, job_argument);
            if (results) results[slot] = result;
            pthread_mutex_lock(&pool->mutex);
            index = pool->next_job++;
        }
        if (batch_finished(pool)) pthread_cond_signal(&pool->all_done);
        while (!pool->stop && pool->batch == seen_batch) pthread_cond_wait(&pool->work, &pool->mutex);
        if (pool->stop) break;
        seen_batch = pool->batch;
        index = id;
    }
    pthread_mutex_unlock(&pool->mutex);
    return nullptr;
}

void free_pool(CodecWorkerPool *pool) {
    memory_free(pool->threads);
    memory_free(pool);
}

}  // namespace

void codec_worker_pool_set_thread_starter(CodecThreadStarter starter) {
    g_thread_starter = starter ? starter : start_with_pthread;
}

int codec_worker_pool_create(CodecSession *s, int count) {
    if (!s || count < 1 || count > CODEC_WORKER_POOL_MAX_THREADS || s->worker_pool) return -1;
    auto *pool = static_cast<CodecWorkerPool *>(memory_alloc_zeroed(sizeof(CodecWorkerPool)));
    if (!pool) return -1;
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

    pthread_mutex_lock(&pool->mutex);
    for (int i = 0; i < count; i++) {
        if (g_thread_starter(&pool->threads[i], codec_worker_pool_worker, s) != 0) {
            pool->thread_count = i;
            s->worker_count = i;
            pthread_mutex_unlock(&pool->mutex);
            auto *previous_runner = s->run_jobs;
            codec_worker_pool_destroy(s);
            s->run_jobs = previous_runner;
            return -1;
        }
    }
    // Every worker has taken its id and gone idle once next_job reaches count.
    while (!batch_finished(pool)) pthread_cond_wait(&pool->all_done, &pool->mutex);
    pthread_mutex_unlock(&pool->mutex);
    s->run_jobs = codec_worker_pool_run_jobs;
    return 0;
}

int codec_worker_pool_run_jobs(CodecSession *s, int (*job)(CodecSession *, void *), void **args, int *results,
                               int count) {
    if (count <= 0) return 0;
    CodecWorkerPool *pool = s->worker_pool;
    if (!pool) return codec_session_default_run_jobs(s, job, args, results, count);

    pthread_mutex_lock(&pool->mutex);
    pool->job = job;
    pool->args = args;
    pool->results = results;
    pool->result_slots = results ? count : 0;
    pool->job_count = count;
    pool->next_job = pool->thread_count;
    pool->batch++;
    pthread_cond_broadcast(&pool->work);
    while (!batch_finished(pool)) pthread_cond_wait(&pool->all_done, &pool->mutex);
    // Keep nothing of the caller's arrays past the call.
    pool->job = nullptr;
    pool->args = nullptr;
    pool->results = nullptr;
    pthread_mutex_unlock(&pool->mutex);
    return 0;
}

void codec_worker_pool_destroy(CodecSession *s) {
    CodecWorkerPool *pool = s ? s->worker_pool : nullptr;
    if (!pool) return;
    pthread_mutex_lock(&pool->mutex);
    pool->stop = 1;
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
