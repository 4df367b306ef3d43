// The floor for a program linked with libc.so.6: main makes one write(2) of the response, so
// all it costs beyond that is the dynamic loader and libc's start-up and exit.
#include <unistd.h>

static const char response[] =
	"content-type: application/json; charset=utf-8\r\n\r\n\r\n{\"id\": 1, \"name\": \"varko\"}";

int main(void)
{
	return write(STDOUT_FILENO, response, sizeof response - 1) == sizeof response - 1 ? 0 : 1;
}
