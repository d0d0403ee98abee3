-- line
--[ not long
--[=x line
--[==[ long
]] ]=] ]==]ï»¿--[[
]]x = - --[[m]] 5 t = {[ --[[k]] "k" ] = --[[v]] 1, --[[
]]}
--[[open at the end