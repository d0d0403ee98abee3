a = 1.#INF b = -1.#IND c = nan d = - inf e = 1e-400 f = 9.7e-18 g = 0xFFFFFFFFFFFFFFFF h = .5 i = 5. j = 1E+5
