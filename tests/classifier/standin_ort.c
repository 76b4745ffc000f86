/* Stand-ins for the ONNX Runtime library, for the encoder's initialisation
 * failures: built once without OrtGetApiBase and once with one that offers
 * no function table for the version asked. */
#include <stddef.h>
#include <stdint.h>

#ifdef STANDIN_NO_SYMBOL
int standin_ort_nothing_here(void) { return 0; }
#else
struct StandinApiBase {
  const void* (*GetApi)(uint32_t version);
  const char* (*GetVersionString)(void);
};

static const void* GetApi(uint32_t version) {
  (void)version;
  return NULL;
}
static const char* GetVersionString(void) { return "0.0.0-standin"; }
static const struct StandinApiBase kBase = {GetApi, GetVersionString};

const struct StandinApiBase* OrtGetApiBase(void) { return &kBase; }
#endif
