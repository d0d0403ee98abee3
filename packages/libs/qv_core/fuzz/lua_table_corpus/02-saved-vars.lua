ReruzadedDB = {
	["global"] = {
		["version"] = "2.13.0",
		["sound"] = true,
	},
	["events"] = {
		{
			["t"] = 1767000031,
			["x"] = 0.034980118210032,
			["text"] = "Said: \"hi\"\nthen left",
		}, -- [1]
		nil, -- [2]
	},
}
