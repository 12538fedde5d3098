// Progress and stop hooks through which the record layer's long steps report
// to the engine's task status. The engine installs its implementation at
// start-up; until then the calls do nothing (and no stop is ever requested).
#pragma once

#include <cstdint>

struct task_hooks {
    void (*set_status_text)(const char* text);
    void (*set_detail_text)(const char* text);
    void (*set_total)(uint64_t total);
    void (*set_done)(uint64_t done);
    int (*is_stop_requested)();
    void (*set_stop_requested)(int requested);
    void (*set_stoppable)(int stoppable);
};

// Installs `hooks` (copied); null restores the silent defaults.
void task_hooks_install(const task_hooks* hooks);

void task_set_status_text(const char* text);
void task_set_detail_text(const char* text);
void task_set_total(uint64_t total);
void task_set_done(uint64_t done);
int task_is_stop_requested();
void task_set_stop_requested(int requested);
void task_set_stoppable(int stoppable);
