#pragma once
// Our own minimal binding of the onnxruntime C interface, loaded with dlopen: the entry point
// returns a table of function pointers, and we call the few slots we need by their position in
// that table (interface version 13; the table only ever grows at its end).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

namespace kestavion_audio::onnx {

// Opaque handles of the runtime.
struct Status;
struct Env;
struct Session;
struct SessionOptions;
struct Value;
struct MemoryInfo;
struct RunOptions;

inline constexpr int kElementFloat = 1;
inline constexpr int kElementInt64 = 7;
inline constexpr int kGraphOptimizationAll = 99;
inline constexpr int kLoggingWarning = 2;
inline constexpr int kAllocatorArena = 1;
inline constexpr int kMemTypeDefault = 0;

// The function table, typed for the slots we call. A method returning std::string reports an
// error text; an empty optional-like success is an empty std::expected<void, std::string>.
class Api {
 public:
  // Loads the library (once per process; later calls reuse the handle) and asks for version 13.
  static std::expected<Api, std::string> load(const std::string& library_path);

  std::string version() const;
  // An address inside the loaded library.
  const void* library_address() const { return base_; }

  std::expected<Env*, std::string> create_env(int log_level, const char* log_id) const;
  std::expected<SessionOptions*, std::string> create_session_options() const;
  std::expected<void, std::string> set_graph_optimization_level(SessionOptions* o, int level) const;
  std::expected<void, std::string> set_intra_op_threads(SessionOptions* o, int n) const;
  std::expected<void, std::string> set_inter_op_threads(SessionOptions* o, int n) const;
  std::expected<Session*, std::string> create_session_from_array(const Env* env, const void* bytes, size_t n,
                                                                  const SessionOptions* o) const;
  std::expected<MemoryInfo*, std::string> create_cpu_memory_info(int allocator_type, int mem_type) const;
  // Wraps the caller's buffer (no copy); the buffer must outlive the value.
  std::expected<Value*, std::string> create_tensor(const MemoryInfo* info, void* data, size_t bytes,
                                                   const int64_t* shape, size_t rank, int element_type) const;
  std::expected<void, std::string> run(Session* s, const char* const* in_names, const Value* const* in_values,
                                       size_t n_in, const char* const* out_names, size_t n_out,
                                       Value** out_values) const;

  void release_env(Env* p) const;
  void release_session(Session* p) const;
  void release_session_options(SessionOptions* p) const;
  void release_memory_info(MemoryInfo* p) const;
  void release_value(Value* p) const;

 private:
  explicit Api(const void* const* table, const void* base) : table_(table), base_(base) {}
  template <class Fn>
  Fn slot(size_t index) const {
    return reinterpret_cast<Fn>(const_cast<void*>(table_[index]));
  }
  // Turns a returned status into an error text (and frees it).
  std::expected<void, std::string> check(Status* status) const;

  const void* const* table_;
  const void* base_;
};

}  // namespace kestavion_audio::onnx
