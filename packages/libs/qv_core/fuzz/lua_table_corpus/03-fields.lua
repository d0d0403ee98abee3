local t = {1, 2; 3, [4] = "four", x = 1, ["y"] = {}, [true] = false, nil, -0x10,}
