/*
 * Loads onnxruntime once per process and wraps its C functions. Each wrapper picks a function by
 * its table position, casts it to its signature and, where it returns a status, passes that
 * through check. The way in is load, which supplies the table the other methods read. What the
 * create methods return is a raw pointer that the caller gives back through the matching release
 * method.
 */
#include "onnx_api.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#include <mutex>

namespace kestavion_audio::onnx {
namespace {

// The positions and signatures below belong to this version and have to be changed together with
// it.
constexpr uint32_t kApiVersion = 13;

// Positions in the function table.
enum Slot : size_t {
  // Nothing checks these numbers: a wrong one calls another function through the wrong signature.
  kGetErrorCode = 1,
  kGetErrorMessage = 2,
  kCreateEnv = 3,
  kDisableTelemetryEvents = 6,
  kCreateSessionFromArray = 8,
  kRun = 9,
  kCreateSessionOptions = 10,
  kSetSessionGraphOptimizationLevel = 23,
  kSetIntraOpNumThreads = 24,
  kSetInterOpNumThreads = 25,
  kCreateTensorWithDataAsOrtValue = 49,
  kCreateCpuMemoryInfo = 69,
  kReleaseEnv = 92,
  kReleaseStatus = 93,
  kReleaseMemoryInfo = 94,
  kReleaseSession = 95,
  kReleaseValue = 96,
  kReleaseSessionOptions = 100,
};

// The base structure the entry point returns: GetApi(version), GetVersionString().
struct ApiBase {
  // The order of the two pointers is the library's own layout and must stay as it is.
  const void* (*get_api)(uint32_t version);
  const char* (*get_version_string)();
};

// `table` is set last and only on success, so a non-null value means loaded; after a failure it
// stays null and the next call tries again.
struct Loaded {
  std::mutex mutex;
  void* handle = nullptr;
  const ApiBase* base = nullptr;
  const void* const* table = nullptr;
};

Loaded& loaded() {
  static Loaded l;
  return l;
}

}  // namespace

std::expected<Api, std::string> Api::load(const std::string& library_path) {
  auto& l = loaded();
  // Held across the whole load, so two first callers cannot both open the library.
  std::lock_guard lock(l.mutex);
  // Once loaded, a different `library_path` has no effect.
  if (l.table) return Api(l.table, l.base);
  // The library stays loaded for the life of the process: sessions and threads may refer to it.
  void* handle = dlopen(library_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // Read straight after the failed dlopen, before another dl call can replace the text; it may
    // be null.
    const char* err = dlerror();
    return std::unexpected(fmt::format("cannot load onnxruntime from {}: {}", library_path, err ? err : "unknown"));
  }
  using GetApiBase = const ApiBase* (*)();
  auto entry = reinterpret_cast<GetApiBase>(dlsym(handle, "OrtGetApiBase"));
  if (!entry) {
    // Closing is fine here and below, since no pointer into the library has been kept yet.
    dlclose(handle);
    return std::unexpected(fmt::format("{} has no OrtGetApiBase", library_path));
  }
  const ApiBase* base = entry();
  const void* table = base ? base->get_api(kApiVersion) : nullptr;
  if (!table) {
    dlclose(handle);
    return std::unexpected(fmt::format("{} does not offer interface version {}", library_path, kApiVersion));
  }
  l.handle = handle;
  l.base = base;
  l.table = static_cast<const void* const*>(table);
  return Api(l.table, l.base);
}

std::string Api::version() const {
  // The header keeps this pointer untyped because ApiBase is known only in this file.
  const auto* base = static_cast<const ApiBase*>(base_);
  const char* v = base->get_version_string();
  return v ? v : "";
}

std::expected<void, std::string> Api::check(Status* status) const {
  // A null status is the runtime's sign of success and needs no release.
  if (status == nullptr) return {};
  const int code = slot<int (*)(const Status*)>(kGetErrorCode)(status);
  const char* msg = slot<const char* (*)(const Status*)>(kGetErrorMessage)(status);
  // The message belongs to the status, so it is copied into `text` before the release below. A
  // message "bad shape" with code 2 becomes "bad shape (code 2)".
  std::string text = fmt::format("{} (code {})", msg ? msg : "", code);
  slot<void (*)(Status*)>(kReleaseStatus)(status);
  return std::unexpected(std::move(text));
}

std::expected<Env*, std::string> Api::create_env(int log_level, const char* log_id) const {
  Env* env = nullptr;
  auto ok = check(slot<Status* (*)(int, const char*, Env**)>(kCreateEnv)(log_level, log_id, &env));
  // Returns before the telemetry call, which needs a valid environment.
  if (!ok) return std::unexpected(ok.error());
  // The library would otherwise collect usage events and send them to its maker's collector from
  // a thread of its own that wakes every few seconds. Nothing of this program leaves for a third
  // party; a refusal only leaves the events on.
  (void)check(slot<Status* (*)(const Env*)>(kDisableTelemetryEvents)(env));
  return env;
}

std::expected<SessionOptions*, std::string> Api::create_session_options() const {
  SessionOptions* o = nullptr;
  auto ok = check(slot<Status* (*)(SessionOptions**)>(kCreateSessionOptions)(&o));
  if (!ok) return std::unexpected(ok.error());
  return o;
}

std::expected<void, std::string> Api::set_graph_optimization_level(SessionOptions* o, int level) const {
  return check(slot<Status* (*)(SessionOptions*, int)>(kSetSessionGraphOptimizationLevel)(o, level));
}

std::expected<void, std::string> Api::set_intra_op_threads(SessionOptions* o, int n) const {
  return check(slot<Status* (*)(SessionOptions*, int)>(kSetIntraOpNumThreads)(o, n));
}

std::expected<void, std::string> Api::set_inter_op_threads(SessionOptions* o, int n) const {
  return check(slot<Status* (*)(SessionOptions*, int)>(kSetInterOpNumThreads)(o, n));
}

std::expected<Session*, std::string> Api::create_session_from_array(const Env* env, const void* bytes, size_t n,
                                                                    const SessionOptions* o) const {
  Session* s = nullptr;
  using Fn = Status* (*)(const Env*, const void*, size_t, const SessionOptions*, Session**);
  auto ok = check(slot<Fn>(kCreateSessionFromArray)(env, bytes, n, o, &s));
  if (!ok) return std::unexpected(ok.error());
  return s;
}

std::expected<MemoryInfo*, std::string> Api::create_cpu_memory_info(int allocator_type, int mem_type) const {
  MemoryInfo* m = nullptr;
  auto ok = check(slot<Status* (*)(int, int, MemoryInfo**)>(kCreateCpuMemoryInfo)(allocator_type, mem_type, &m));
  if (!ok) return std::unexpected(ok.error());
  return m;
}

std::expected<Value*, std::string> Api::create_tensor(const MemoryInfo* info, void* data, size_t bytes,
                                                      const int64_t* shape, size_t rank, int element_type) const {
  // Stays null unless the call succeeds, so a failure leaves the caller nothing to release.
  Value* v = nullptr;
  using Fn = Status* (*)(const MemoryInfo*, void*, size_t, const int64_t*, size_t, int, Value**);
  auto ok = check(slot<Fn>(kCreateTensorWithDataAsOrtValue)(info, data, bytes, shape, rank, element_type, &v));
  if (!ok) return std::unexpected(ok.error());
  return v;
}

std::expected<void, std::string> Api::run(Session* s, const char* const* in_names, const Value* const* in_values,
                                          size_t n_in, const char* const* out_names, size_t n_out,
                                          Value** out_values) const {
  using Fn = Status* (*)(Session*, const RunOptions*, const char* const*, const Value* const*, size_t,
                         const char* const*, size_t, Value**);
  // The null run options ask for the defaults. Outputs the runtime creates in `out_values` are the
  // caller's to free with release_value.
  return check(slot<Fn>(kRun)(s, nullptr, in_names, in_values, n_in, out_names, n_out, out_values));
}

// The release functions return no status, so these calls bypass check.
void Api::release_env(Env* p) const { slot<void (*)(Env*)>(kReleaseEnv)(p); }
void Api::release_session(Session* p) const { slot<void (*)(Session*)>(kReleaseSession)(p); }
void Api::release_session_options(SessionOptions* p) const {
  slot<void (*)(SessionOptions*)>(kReleaseSessionOptions)(p);
}
void Api::release_memory_info(MemoryInfo* p) const { slot<void (*)(MemoryInfo*)>(kReleaseMemoryInfo)(p); }
void Api::release_value(Value* p) const { slot<void (*)(Value*)>(kReleaseValue)(p); }

}  // namespace kestavion_audio::onnx
