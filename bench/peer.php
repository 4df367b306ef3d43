<?php
// The benchmark's php-fpm peer: data1's header and 28-byte body, and no header of PHP's own.
header_remove('X-Powered-By');
header('Content-Type: application/json; charset=utf-8');
echo "\r\n{\"id\": 1, \"name\": \"varko\"}";
