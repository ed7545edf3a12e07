// The session worker pool: every job of a batch runs exactly once and its
// result lands in its slot, whatever the job count against the worker count;
// wake-ups without cause change nothing; creation failing part-way leaves no
// thread behind; destroy joins every thread.
//
// Data races show only under ThreadSanitizer; run this suite there too
// (the cmake line is one command):
//   cmake -S . -B build-tsan -G Ninja -DMEDIACONV_BENCH=OFF
//         -DCMAKE_CXX_FLAGS=-fsanitize=thread -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread
//   cmake --build build-tsan --target codec_tests
//   TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan -R WorkerPool --output-on-failure
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <memory>
#include <thread>
#include <vector>

#include "codec/codec_session.h"
#include "codec/picture_pool.h"
#include "codec/worker_pool.h"
#include "util/memory.h"

namespace {

struct SessionFree {
    void operator()(CodecSession *s) const {
        codec_worker_pool_destroy(s);
        memory_free(s);
    }
};
using SessionPtr = std::unique_ptr<CodecSession, SessionFree>;

SessionPtr new_session() { return SessionPtr(codec_session_alloc()); }

// One job of one batch. The record outlives its batch, so a job run again
// after its batch has ended (by a worker woken without cause) still shows.
struct JobRecord {
    int batch;
    int index;
    std::atomic<int> runs{0};
    std::atomic<std::thread::id> runner{};
};

struct Batch {
    std::unique_ptr<JobRecord[]> records;
    int count;
};

// Every job of every batch kept ran exactly once.
void expect_each_ran_once(const std::vector<Batch> &batches) {
    for (size_t b = 0; b < batches.size(); b++)
        for (int i = 0; i < batches[b].count; i++)
            ASSERT_EQ(batches[b].records[i].runs.load(), 1) << "batch " << b << " job " << i << " ran again later";
}

int result_of(int batch, int index) { return batch * 1000 + index + 1; }

int record_job(CodecSession *, void *argument) {
    auto *record = static_cast<JobRecord *>(argument);
    record->runner.store(std::this_thread::get_id());
    record->runs.fetch_add(1);
    return result_of(record->batch, record->index);
}

// Runs one batch of `count` jobs; records and results are appended to the
// caller's lists. Checks each job ran once with its result in its slot and
// nothing written past the results.
void run_checked_batch(CodecSession *s, int batch, int count, std::vector<Batch> &keep) {
    auto records = std::make_unique<JobRecord[]>(static_cast<size_t>(count));
    std::vector<void *> args(static_cast<size_t>(count));
    constexpr int GUARD = 4;
    std::vector<int> results(static_cast<size_t>(count + GUARD), -7);
    for (int i = 0; i < count; i++) {
        records[i].batch = batch;
        records[i].index = i;
        args[i] = &records[i];
    }
    ASSERT_EQ(s->run_jobs(s, record_job, args.data(), results.data(), count), 0);
    for (int i = 0; i < count; i++) {
        ASSERT_EQ(records[i].runs.load(), 1) << "batch " << batch << " job " << i << " of " << count;
        ASSERT_EQ(results[i], result_of(batch, i)) << "batch " << batch << " job " << i;
    }
    for (int g = 0; g < GUARD; g++) ASSERT_EQ(results[count + g], -7) << "written past the results";
    keep.push_back({std::move(records), count});
}

class WorkerPoolBatches : public ::testing::TestWithParam<int> {};

TEST_P(WorkerPoolBatches, EveryJobRunsOnceAndItsResultLandsInItsSlot) {
    const int workers = GetParam();
    auto s = new_session();
    ASSERT_EQ(codec_worker_pool_create(s.get(), workers), 0);
    EXPECT_EQ(s->worker_count, workers);
    EXPECT_NE(s->worker_pool, nullptr);
    EXPECT_EQ(s->run_jobs, codec_worker_pool_run_jobs);

    // Below, at and above the worker count, and well above it.
    const int counts[] = {1, workers - 1, workers, workers + 1, 2 * workers + 3, 37};
    std::vector<Batch> keep;
    int batch = 0;
    for (int round = 0; round < 500; round++) {
        for (int count : counts) {
            if (count < 1) continue;
            run_checked_batch(s.get(), batch++, count, keep);
            if (HasFatalFailure()) return;
        }
    }
    EXPECT_GE(batch, 2000);

    codec_worker_pool_destroy(s.get());
    EXPECT_EQ(s->worker_pool, nullptr);
    EXPECT_EQ(s->run_jobs, codec_session_default_run_jobs);
    // With every thread joined, no job of any batch ran a second time late.
    expect_each_ran_once(keep);
}

INSTANTIATE_TEST_SUITE_P(WorkerCounts, WorkerPoolBatches, ::testing::Values(1, 2, 3, 4, 5, 8, 13, 16));

int counting_job(CodecSession *, void *argument) {
    static_cast<std::atomic<int> *>(argument)->fetch_add(1);
    return 5;
}

TEST(WorkerPool, WithoutResultsEveryJobStillRunsOnce) {
    auto s = new_session();
    ASSERT_EQ(codec_worker_pool_create(s.get(), 3), 0);
    for (int count : {1, 2, 3, 4, 10}) {
        std::vector<std::atomic<int>> runs(static_cast<size_t>(count));
        std::vector<void *> args;
        for (auto &r : runs) args.push_back(&r);
        ASSERT_EQ(s->run_jobs(s.get(), counting_job, args.data(), nullptr, count), 0);
        for (auto &r : runs) EXPECT_EQ(r.load(), 1);
    }
}

int never_called(CodecSession *, void *) {
    ADD_FAILURE() << "job of an empty batch ran";
    return 0;
}

TEST(WorkerPool, EmptyOrNegativeBatchRunsNothing) {
    auto s = new_session();
    ASSERT_EQ(codec_worker_pool_create(s.get(), 4), 0);
    int results[1] = {-7};
    EXPECT_EQ(codec_worker_pool_run_jobs(s.get(), never_called, nullptr, results, 0), 0);
    EXPECT_EQ(codec_worker_pool_run_jobs(s.get(), never_called, nullptr, results, -3), 0);
    EXPECT_EQ(results[0], -7);
}

// Jobs that finish only once `needed` of them run at the same time, so the
// batch completes only if each worker took its own job. A timeout keeps a
// broken pool from hanging the test program.
struct Rendezvous {
    std::atomic<int> arrived{0};
    int needed = 0;
    std::atomic<int> missed{0};
};

int meet_job(CodecSession *, void *argument) {
    auto *r = static_cast<Rendezvous *>(argument);
    r->arrived.fetch_add(1);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (r->arrived.load() < r->needed) {
        if (std::chrono::steady_clock::now() > deadline) {
            r->missed.fetch_add(1);
            break;
        }
        std::this_thread::yield();
    }
    return 0;
}

// The caller works too: one job more than the pool has workers still all run
// at once, and a single job never waits for a worker.
TEST(WorkerPool, JobsUpToOneMoreThanTheWorkerCountRunAtTheSameTime) {
    struct Case {
        int workers, jobs;
    };
    for (Case c : {Case{4, 2}, Case{2, 2}, Case{3, 3}, Case{8, 8}, Case{8, 5}, Case{1, 2}, Case{4, 5}, Case{16, 17}}) {
        SCOPED_TRACE(testing::Message() << c.workers << " workers, " << c.jobs << " jobs");
        auto s = new_session();
        ASSERT_EQ(codec_worker_pool_create(s.get(), c.workers), 0);
        Rendezvous meeting;
        meeting.needed = c.jobs;
        std::vector<void *> args(static_cast<size_t>(c.jobs), &meeting);
        ASSERT_EQ(s->run_jobs(s.get(), meet_job, args.data(), nullptr, c.jobs), 0);
        EXPECT_EQ(meeting.arrived.load(), c.jobs);
        EXPECT_EQ(meeting.missed.load(), 0);
    }
}

// A job of a batch as large as the pool's threads, each held until all have
// arrived, so that every thread (the caller too) runs exactly one.
struct SlotRecord {
    Rendezvous *meeting;
    int slot = -1;
    std::thread::id thread;
};

int slot_job(CodecSession *session, void *argument) {
    auto *record = static_cast<SlotRecord *>(argument);
    record->slot = codec_worker_pool_thread_slot();
    record->thread = std::this_thread::get_id();
    return meet_job(session, record->meeting);
}

// Jobs that share work by slot rely on it: the caller is slot 0, the workers
// 1..count, each thread the same slot in every batch; two pools number their
// workers alike.
TEST(WorkerPool, EveryThreadKeepsItsOwnSlotFromBatchToBatch) {
    EXPECT_EQ(codec_worker_pool_thread_slot(), 0);
    for (int workers : {1, 3, 8}) {
        SCOPED_TRACE(testing::Message() << workers << " workers");
        auto s = new_session(), other = new_session();
        ASSERT_EQ(codec_worker_pool_create(s.get(), workers), 0);
        ASSERT_EQ(codec_worker_pool_create(other.get(), workers), 0);
        const int threads = workers + 1;
        std::vector<std::pair<std::thread::id, int>> slot_of;  // thread, slot first seen
        for (int round = 0; round < 20; round++) {
            CodecSession *pool = round % 2 ? other.get() : s.get();
            Rendezvous meeting;
            meeting.needed = threads;
            std::vector<SlotRecord> records(static_cast<size_t>(threads), SlotRecord{&meeting, -1, {}});
            std::vector<void *> args;
            for (SlotRecord &r : records) args.push_back(&r);
            ASSERT_EQ(pool->run_jobs(pool, slot_job, args.data(), nullptr, threads), 0);
            ASSERT_EQ(meeting.missed.load(), 0);
            std::vector<int> seen(static_cast<size_t>(threads), 0);
            for (const SlotRecord &r : records) {
                ASSERT_GE(r.slot, 0);
                ASSERT_LT(r.slot, threads);
                seen[static_cast<size_t>(r.slot)]++;
                EXPECT_EQ(r.slot == 0, r.thread == std::this_thread::get_id()) << "slot " << r.slot;
                bool known = false;
                for (const auto &[thread, slot] : slot_of)
                    if (thread == r.thread) {
                        known = true;
                        EXPECT_EQ(slot, r.slot) << "a thread changed its slot in round " << round;
                    }
                if (!known) slot_of.emplace_back(r.thread, r.slot);
            }
            for (int k = 0; k < threads; k++) EXPECT_EQ(seen[static_cast<size_t>(k)], 1) << "slot " << k;
        }
        // The caller and both pools' workers, no more.
        EXPECT_EQ(slot_of.size(), static_cast<size_t>(1 + 2 * workers));
    }
}

// A job that takes a while, so that wake-ups without cause hit both the
// waiting caller and idle workers in the middle of a batch.
int slow_job(CodecSession *, void *argument) {
    auto *record = static_cast<JobRecord *>(argument);
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (record->index % 3)));
    record->runs.fetch_add(1);
    return result_of(record->batch, record->index);
}

TEST(WorkerPool, WakeUpsWithoutCauseNeitherRerunJobsNorEndABatchEarly) {
    for (int workers : {1, 2, 3, 8}) {
        SCOPED_TRACE(testing::Message() << workers << " workers");
        auto s = new_session();
        ASSERT_EQ(codec_worker_pool_create(s.get(), workers), 0);
        std::atomic<bool> done{false};
        CodecSession *session = s.get();
        std::thread waker([&] {
            while (!done.load()) {
                codec_worker_pool_wake_without_cause(session);
                std::this_thread::yield();
            }
        });
        std::vector<Batch> keep;
        // A lambda, so that a failed assertion still stops the waker below.
        [&] {
            for (int batch = 0; batch < 60; batch++) {
                int count = 1 + batch % (2 * workers + 2);
                auto records = std::make_unique<JobRecord[]>(static_cast<size_t>(count));
                std::vector<void *> args;
                std::vector<int> results(static_cast<size_t>(count), -1);
                for (int i = 0; i < count; i++) {
                    records[i].batch = batch;
                    records[i].index = i;
                    args.push_back(&records[i]);
                }
                ASSERT_EQ(s->run_jobs(session, slow_job, args.data(), results.data(), count), 0);
                for (int i = 0; i < count; i++) {
                    ASSERT_EQ(records[i].runs.load(), 1) << "batch " << batch << " job " << i;
                    ASSERT_EQ(results[i], result_of(batch, i));
                }
                keep.push_back({std::move(records), count});
                // Idle workers woken many times over between batches.
                for (int k = 0; k < 20; k++) codec_worker_pool_wake_without_cause(session);
            }
        }();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        done.store(true);
        waker.join();
        codec_worker_pool_destroy(session);
        expect_each_ran_once(keep);
    }
}

// Jobs of very different lengths in tiny and large batches, with the pool
// destroyed right after its last batch: every job still runs once, and no
// worker touches a batch's arrays after its call returned (the arrays are
// freed at once, so ASan and TSan builds see a late touch).
int uneven_job(CodecSession *, void *argument) {
    auto *record = static_cast<JobRecord *>(argument);
    if (record->index % 7 == 3) std::this_thread::sleep_for(std::chrono::microseconds(300));
    else if (record->index % 5 == 1) std::this_thread::yield();
    record->runs.fetch_add(1);
    return result_of(record->batch, record->index);
}

TEST(WorkerPool, UnevenJobsAndDestructionRightAfterABatch) {
    struct Case {
        int workers, batches, jobs;  // jobs 0: a count varying by batch
    };
    for (Case c : {Case{1, 40, 0}, Case{2, 200, 1}, Case{4, 200, 0}, Case{4, 3, 100}, Case{7, 50, 0},
                   Case{16, 100, 0}, Case{16, 5, 3}}) {
        SCOPED_TRACE(testing::Message() << c.workers << " workers, " << c.batches << " batches");
        for (int session_round = 0; session_round < 3; session_round++) {
            auto s = new_session();
            ASSERT_EQ(codec_worker_pool_create(s.get(), c.workers), 0);
            std::vector<std::unique_ptr<JobRecord[]>> keep;
            std::vector<int> counts;
            for (int batch = 0; batch < c.batches; batch++) {
                const int count = c.jobs ? c.jobs : batch % (2 * c.workers + 3);
                auto records = std::make_unique<JobRecord[]>(static_cast<size_t>(count ? count : 1));
                auto args = std::make_unique<void *[]>(static_cast<size_t>(count ? count : 1));
                auto results = std::make_unique<int[]>(static_cast<size_t>(count ? count : 1));
                for (int i = 0; i < count; i++) {
                    records[i].batch = batch;
                    records[i].index = i;
                    args[i] = &records[i];
                    results[i] = -1;
                }
                ASSERT_EQ(s->run_jobs(s.get(), uneven_job, args.get(), batch % 3 ? results.get() : nullptr, count), 0);
                for (int i = 0; i < count; i++) {
                    ASSERT_EQ(records[i].runs.load(), 1) << "batch " << batch << " job " << i;
                    if (batch % 3) {
                        ASSERT_EQ(results[i], result_of(batch, i)) << "batch " << batch << " job " << i;
                    }
                }
                keep.push_back(std::move(records));
                counts.push_back(count);
            }
            codec_worker_pool_destroy(s.get());
            for (size_t b = 0; b < keep.size(); b++)
                for (int i = 0; i < counts[b]; i++) ASSERT_EQ(keep[b][i].runs.load(), 1) << "batch " << b << " job " << i;
        }
    }
}

// Thread starter that fails at one call and keeps count of the worker
// threads alive, so a test sees whether every started thread was joined.
std::atomic<int> g_live_workers{0};
std::atomic<int> g_start_calls{0};
int g_fail_at_call = -1;  // 0-based; -1 never fails

struct Trampoline {
    void *(*routine)(void *);
    void *argument;
};

void *trampoline(void *p) {
    Trampoline t = *static_cast<Trampoline *>(p);
    delete static_cast<Trampoline *>(p);
    void *r = t.routine(t.argument);
    g_live_workers.fetch_sub(1);
    return r;
}

int counting_starter(pthread_t *thread, void *(*routine)(void *), void *argument) {
    if (g_start_calls.fetch_add(1) == g_fail_at_call) return 11;  // EAGAIN
    g_live_workers.fetch_add(1);
    auto *t = new Trampoline{routine, argument};
    int r = pthread_create(thread, nullptr, trampoline, t);
    if (r != 0) {
        g_live_workers.fetch_sub(1);
        delete t;
    }
    return r;
}

class WorkerPoolStarts : public ::testing::Test {
protected:
    void SetUp() override {
        g_live_workers = 0;
        g_start_calls = 0;
        g_fail_at_call = -1;
        codec_worker_pool_set_thread_starter(counting_starter);
    }
    void TearDown() override { codec_worker_pool_set_thread_starter(nullptr); }
};

TEST_F(WorkerPoolStarts, ThreadFailingToStartLeavesNothingRunning) {
    struct Case {
        int workers, failing;  // failing: 0-based thread that cannot start
    };
    for (Case c : {Case{4, 2}, Case{4, 0}, Case{4, 3}, Case{1, 0}, Case{8, 5}}) {
        SCOPED_TRACE(testing::Message() << "thread " << c.failing << " of " << c.workers);
        g_start_calls = 0;
        g_fail_at_call = c.failing;
        auto s = new_session();
        s->worker_count = 1;
        ASSERT_EQ(codec_worker_pool_create(s.get(), c.workers), -1);
        EXPECT_EQ(s->worker_count, c.failing);
        EXPECT_EQ(s->worker_pool, nullptr);
        EXPECT_EQ(s->run_jobs, codec_session_default_run_jobs);
        EXPECT_EQ(g_live_workers.load(), 0) << "a started thread was not joined";
        EXPECT_EQ(g_start_calls.load(), c.failing + 1) << "threads started after the failure";

        // The default runner still serves the session, and a later pool works.
        std::atomic<int> runs{0};
        void *args[1] = {&runs};
        EXPECT_EQ(s->run_jobs(s.get(), counting_job, args, nullptr, 1), 0);
        EXPECT_EQ(runs.load(), 1);
        g_fail_at_call = -1;
        ASSERT_EQ(codec_worker_pool_create(s.get(), 2), 0);
        codec_worker_pool_destroy(s.get());
        EXPECT_EQ(g_live_workers.load(), 0);
    }
}

TEST_F(WorkerPoolStarts, DestroyJoinsEveryThreadEvenWhenTheCountFieldChanged) {
    auto s = new_session();
    ASSERT_EQ(codec_worker_pool_create(s.get(), 6), 0);
    EXPECT_EQ(g_live_workers.load(), 6);
    s->worker_count = 1;  // an option set later must not strand five threads
    codec_worker_pool_destroy(s.get());
    EXPECT_EQ(g_live_workers.load(), 0);
    EXPECT_EQ(s->worker_pool, nullptr);
    EXPECT_EQ(s->run_jobs, codec_session_default_run_jobs);
    codec_worker_pool_destroy(s.get());  // nothing left to do
}

TEST_F(WorkerPoolStarts, RefusedCountsAndASecondPoolStartNoThread) {
    auto s = new_session();
    s->worker_count = 1;
    for (int count : {0, -1, INT_MIN, CODEC_WORKER_POOL_MAX_THREADS + 1, INT_MAX}) {
        SCOPED_TRACE(count);
        EXPECT_EQ(codec_worker_pool_create(s.get(), count), -1);
        EXPECT_EQ(s->worker_pool, nullptr);
        EXPECT_EQ(s->worker_count, 1);
        EXPECT_EQ(s->run_jobs, codec_session_default_run_jobs);
    }
    EXPECT_EQ(g_start_calls.load(), 0);

    ASSERT_EQ(codec_worker_pool_create(s.get(), 2), 0);
    CodecWorkerPool *first = s->worker_pool;
    EXPECT_EQ(codec_worker_pool_create(s.get(), 3), -1);
    EXPECT_EQ(s->worker_pool, first);
    EXPECT_EQ(s->worker_count, 2);
    EXPECT_EQ(g_live_workers.load(), 2);
    codec_worker_pool_destroy(s.get());
    EXPECT_EQ(g_live_workers.load(), 0);
    EXPECT_EQ(codec_worker_pool_create(nullptr, 2), -1);
}

TEST_F(WorkerPoolStarts, LargestPoolRuns) {
    auto s = new_session();
    ASSERT_EQ(codec_worker_pool_create(s.get(), CODEC_WORKER_POOL_MAX_THREADS), 0);
    std::vector<Batch> keep;
    run_checked_batch(s.get(), 0, CODEC_WORKER_POOL_MAX_THREADS + 1, keep);
    run_checked_batch(s.get(), 1, 3, keep);
    codec_worker_pool_destroy(s.get());
    EXPECT_EQ(g_live_workers.load(), 0);
}

// A chain: job i waits until job i - 1 has finished. Jobs are handed out in
// index order, so the job waited for was taken earlier and the chain ends
// with any worker count, and without a pool (jobs in turn in the caller).
struct Chain {
    std::atomic<int> finished{0};
    std::atomic<int> out_of_order{0};
};

int chained_job(CodecSession *, void *argument) {
    auto *link = static_cast<std::pair<Chain *, int> *>(argument);
    Chain &chain = *link->first;
    codec_worker_pool_wait_for([&] { return chain.finished.load(std::memory_order_acquire) >= link->second; });
    if (chain.finished.load() != link->second) chain.out_of_order.fetch_add(1);
    chain.finished.fetch_add(1, std::memory_order_release);
    return 0;
}

TEST(WorkerPool, JobsWaitingOnEarlierJobsOfTheirBatchAllFinish) {
    for (int workers : {0, 1, 2, 4, 16}) {
        SCOPED_TRACE(workers);
        auto s = new_session();
        if (workers) {
            ASSERT_EQ(codec_worker_pool_create(s.get(), workers), 0);
        }
        for (int round = 0; round < 200; round++) {
            Chain chain;
            std::pair<Chain *, int> links[24];
            void *args[24];
            for (int i = 0; i < 24; i++) {
                links[i] = {&chain, i};
                args[i] = &links[i];
            }
            ASSERT_EQ(s->run_jobs(s.get(), chained_job, args, nullptr, 24), 0);
            ASSERT_EQ(chain.finished.load(), 24);
            ASSERT_EQ(chain.out_of_order.load(), 0);
        }
    }
}

TEST(WorkerPool, RunJobsWithoutAPoolRunsInTheCaller) {
    auto s = new_session();
    std::atomic<int> runs[3];
    void *args[3] = {&runs[0], &runs[1], &runs[2]};
    int results[3] = {};
    EXPECT_EQ(codec_worker_pool_run_jobs(s.get(), counting_job, args, results, 3), 0);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(runs[i].load(), 1);
        EXPECT_EQ(results[i], 5);
    }
}

}  // namespace
