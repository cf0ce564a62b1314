/* Compiled as C: the header is valid C and every function links. */
#include <stddef.h>
#include <string.h>

#include "textnorm/include/textnorm.h"

int textnorm_c_calls_every_function(void);

int textnorm_c_calls_every_function(void) {
  int failures = 0;
  char *results[6];
  int i;
  results[0] = nemo_normalize("twenty five");
  results[1] = nemo_normalize_sentence("i have twenty five");
  results[2] = nemo_normalize_sentence_with_options("seven forty seven", 1, 0, 1);
  results[3] = nemo_tn_normalize("hello");
  results[4] = nemo_tn_normalize_sentence("hello");
  results[5] = nemo_tn_fst("hello", "en");
  for (i = 0; i < 6; ++i) {
    if (results[i] == NULL) ++failures;
  }
  if (results[0] != NULL && strcmp(results[0], "25") != 0) ++failures;
  if (results[2] != NULL && strcmp(results[2], "747") != 0) ++failures;
  nemo_clear_rules();
  nemo_add_rule("c caller", "C");
  if (nemo_rule_count() != 1u) ++failures;
  if (nemo_remove_rule("C Caller") != 1) ++failures;
  if (strcmp(nemo_version(), "0.3.0") != 0) ++failures;
  for (i = 0; i < 6; ++i) nemo_free_string(results[i]);
  nemo_free_string(NULL);
  return failures;
}
