// jemalloc's built-in settings for the server (MALLOC_CONF still overrides them). A background
// thread returns freed pages on a steady clock instead of whenever a thread happens to allocate,
// and a one-second decay keeps RSS close to what the check lanes and handlers hold (with the
// default ten seconds RSS swung by a quarter from minute to minute). Eight arenas instead of four
// per core: the threads' caches take most allocations without a lock, and fewer arenas hold fewer
// partly used pages (bench/README.md, soak).
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "background_thread:true,dirty_decay_ms:1000,narenas:8";
}
