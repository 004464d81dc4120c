// jemalloc's built-in settings for the server (MALLOC_CONF still overrides them). A background
// thread returns freed pages on a steady clock instead of whenever a thread happens to allocate,
// and a one-second decay keeps RSS close to what the check lanes and handlers hold (with the
// default ten seconds a burst of 200 lanes left RSS swinging by a quarter from minute to minute).
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "background_thread:true,dirty_decay_ms:1000";
}
