/*
 * Runs a callable on a detached, named thread by handing it over in a heap-allocated Start.
 */
#include "kestavion_base/thread.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace kestavion_base {

namespace {

struct Start {
  std::string name;
  std::move_only_function<void()> body;
};

void* run(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  // Linux allows 15 characters plus the terminator; a longer name would be refused and not set at
  // all.
  pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
  start->body();
  return nullptr;
}

}  // namespace

void spawn_detached(const std::string& name, std::move_only_function<void()> body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 2 * 1024 * 1024);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // Once the thread is created, run owns start and frees it; after a failed creation it is still
  // owned here.
  auto* start = new Start{name, std::move(body)};
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, &run, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    std::fputs(fmt::format("Error: cannot create thread {}: {}\n", name, std::strerror(rc)).c_str(), stderr);
    std::fflush(stdout);
    _exit(1);
  }
}

}  // namespace kestavion_base
