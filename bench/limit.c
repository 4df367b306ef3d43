// The limit: a static executable with no libc, whose whole life is one write and exit_group.
// Built with -nostdlib -static; the kernel enters at _start with nothing set up for C.
static const char response[] =
	"content-type: application/json; charset=utf-8\r\n\r\n\r\n{\"id\": 1, \"name\": \"varko\"}";

__attribute__((noreturn)) void _start(void)
{
	long written;
	__asm__ volatile("syscall"
		: "=a"(written)
		: "a"(1L), "D"(1L), "S"(response), "d"(sizeof response - 1)
		: "rcx", "r11", "memory");
	__asm__ volatile("syscall" : : "a"(231L), "D"((long)(written != sizeof response - 1)));
	__builtin_unreachable();
}
