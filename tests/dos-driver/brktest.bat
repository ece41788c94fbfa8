@echo off
DRVTEST STATE >BEFORE.TXT
DRVTEST SHUTDOWN >SHUTDOWN.TXT
if errorlevel 1 echo shutdown status not 0>>SHUTDOWN.TXT
DRVTEST STATE >AFTER.TXT
DRVTEST HOOK >HOOK.TXT
if errorlevel 1 echo hook status not 0>>HOOK.TXT
