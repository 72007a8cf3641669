/* The log's line escaping for C callers (the native shim): the rules of text::EscapeLine in
 * common/text/text.h. */
#ifndef COMMON_TEXT_ESCAPE_LINE_H
#define COMMON_TEXT_ESCAPE_LINE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Returns `text` escaped, in memory from malloc that the caller frees; NULL when memory runs out.
 */
char* text_escape_line(const char* text);

#ifdef __cplusplus
}
#endif

#endif
