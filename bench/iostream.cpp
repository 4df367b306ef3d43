// What a C++ programmer might write instead: the response through iostream.
#include <iostream>

int main()
{
	std::cout << "content-type: application/json; charset=utf-8\r\n\r\n\r\n"
		<< R"({"id": 1, "name": "varko"})" << std::flush;
	return std::cout ? 0 : 1;
}
