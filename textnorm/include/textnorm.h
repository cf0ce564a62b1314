/* The text-normalization library's function interface.
 *
 * Every text is a NUL-terminated UTF-8 string. Each function that returns a
 * `char *` returns a new string that the caller releases exactly once with
 * nemo_free_string, or NULL when an argument is NULL or not valid UTF-8 (or,
 * for nemo_tn_fst, names no supported language). No function keeps a pointer
 * it was given, and every function may be called from any thread.
 */
#ifndef TEXTNORM_TEXTNORM_H
#define TEXTNORM_TEXTNORM_H

#include <stdint.h>

#ifdef __cplusplus
#define TEXTNORM_NOEXCEPT noexcept
extern "C" {
#else
#define TEXTNORM_NOEXCEPT
#endif

/* Spoken form to written form, one expression ("twenty five dollars" gives
 * "$25"); the input without surrounding white space when nothing reads it. */
char *nemo_normalize(const char *input) TEXTNORM_NOEXCEPT;

/* Spoken expressions inside a running text, with spans of up to 16 tokens. */
char *nemo_normalize_sentence(const char *input) TEXTNORM_NOEXCEPT;

/* The same with options: `aviation` non-zero reads number words as runs of
 * digit groups; `max_span_tokens` 0 means 16; `protect_second` non-zero keeps
 * a lone "second" from becoming an ordinal. */
char *nemo_normalize_sentence_with_options(const char *input, int aviation, uint32_t max_span_tokens,
                                           int protect_second) TEXTNORM_NOEXCEPT;

/* Written form to spoken English, one expression ("$25" gives
 * "twenty five dollars"). */
char *nemo_tn_normalize(const char *input) TEXTNORM_NOEXCEPT;

/* Written expressions inside a running English text. */
char *nemo_tn_normalize_sentence(const char *input) TEXTNORM_NOEXCEPT;

/* Grammar-based normalization of written text; `language` is exactly one of
 * "en", "zh", "ja", "fr", "es", "de", "hi". */
char *nemo_tn_fst(const char *input, const char *language) TEXTNORM_NOEXCEPT;

/* The process-wide custom rules of spoken-to-written normalization. Keys
 * match whatever their letter case. */
void nemo_add_rule(const char *spoken, const char *written) TEXTNORM_NOEXCEPT;
/* 1 when a rule was removed, 0 otherwise. */
int nemo_remove_rule(const char *spoken) TEXTNORM_NOEXCEPT;
void nemo_clear_rules(void) TEXTNORM_NOEXCEPT;
uint32_t nemo_rule_count(void) TEXTNORM_NOEXCEPT;

/* Releases a string returned by a function above; NULL is ignored. */
void nemo_free_string(char *s) TEXTNORM_NOEXCEPT;

/* The library's version, a static string. */
const char *nemo_version(void) TEXTNORM_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#undef TEXTNORM_NOEXCEPT

#endif /* TEXTNORM_TEXTNORM_H */
