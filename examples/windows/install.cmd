@echo off
rem Installs the IDE sub-service and its tools into the folder given on the command line, from the folder this
rem script is in: the unpacked release archive (vlmide-VERSION-win64), whose vlmide-files.txt names what it
rem copies. It undoes nothing of a previous install: run it again to upgrade.
rem   install.cmd "C:\Program Files\Velmar\Storage Agent"
rem From an elevated prompt: it writes under HKLM and creates a task that runs as SYSTEM. It
rem   1. copies the files vlmide-files.txt names (the DLLs, the tools, vlmide-textfile.cmd) and the list itself to
rem      the folder, made with the folders above it that are missing (vlmide-folders.txt there names those, so
rem      that uninstall.cmd removes them again once they are empty),
rem   2. registers the Event Log source "vlmide" with vlstrutl.dll of the folder as its message file,
rem   3. creates the scheduled task "vlmide textfile" that writes the metrics file every minute.
rem Exit status: 0 done, 1 usage, 2 a file could not be copied (or this is not the archive's folder), 3 the
rem registry could not be written, 4 the scheduled task could not be created. uninstall.cmd undoes it.
rem Under Wine's cmd a goto or an exit /b inside a for loop does not end the loop, so the loops only set flags and
rem call subroutines, and no parenthesised block expands a path (a ")" in it would end the block).
setlocal EnableExtensions
if "%~1"=="" goto usage
if not "%~2"=="" goto usage
set "TARGET=%~f1"
set "SOURCE=%~dp0"
set "SOURCE=%SOURCE:~0,-1%"
set "LIST=vlmide-files.txt"
set "FOLDERS=vlmide-folders.txt"
set "EVENTSOURCE=HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\vlmide"
set "TASK=vlmide textfile"

rem Everything is checked before anything changes.
if not exist "%SOURCE%\%LIST%" goto notpackage
set "MISSING="
for /f "usebackq eol=# delims=" %%F in ("%SOURCE%\%LIST%") do call :check_one "%%F"
if defined MISSING goto missing

rem The folders this install makes, the deepest first.
set "MADE=%TEMP%\vlmide-install-%RANDOM%.txt"
type nul >"%MADE%"
set "AT=%TARGET%"
:walk
if exist "%AT%\" goto walked
>>"%MADE%" echo %AT%
for %%P in ("%AT%\..") do set "UP=%%~fP"
if /i "%UP%"=="%AT%" goto walked
set "AT=%UP%"
goto walk
:walked
if not exist "%TARGET%\" mkdir "%TARGET%"
if not exist "%TARGET%\" goto nofolder
rem An upgrade made no folder: the first install's record stays.
for %%A in ("%MADE%") do if %%~zA GTR 0 copy /y "%MADE%" "%TARGET%\%FOLDERS%" >nul
del "%MADE%" >nul 2>&1

set "FAILED="
for /f "usebackq eol=# delims=" %%F in ("%SOURCE%\%LIST%") do call :install_one "%%F"
if defined FAILED goto copyfailed
copy /y "%SOURCE%\%LIST%" "%TARGET%\%LIST%" >nul
if errorlevel 1 goto listfailed

reg add "%EVENTSOURCE%" /v EventMessageFile /t REG_EXPAND_SZ /d "%TARGET%\vlstrutl.dll" /f >nul
if errorlevel 1 goto registry
reg add "%EVENTSOURCE%" /v TypesSupported /t REG_DWORD /d 7 /f >nul
if errorlevel 1 goto registry
echo registered the Event Log source vlmide: %TARGET%\vlstrutl.dll

schtasks /create /tn "%TASK%" /sc minute /mo 1 /ru SYSTEM /tr "\"%TARGET%\vlmide-textfile.cmd\"" /f >nul
if errorlevel 1 goto notask
echo created the scheduled task "%TASK%": every minute, as SYSTEM
exit /b 0

:check_one
if defined MISSING exit /b 0
if not exist "%SOURCE%\%~1" set "MISSING=%~1"
exit /b 0

:install_one
if defined FAILED exit /b 0
copy /y "%SOURCE%\%~1" "%TARGET%\%~1" >nul
if errorlevel 1 goto install_one_failed
echo installed %TARGET%\%~1
exit /b 0
:install_one_failed
set "FAILED=%~1"
exit /b 0

:notpackage
>&2 echo install.cmd: run the install.cmd of the unpacked release archive (vlmide-VERSION-win64), not this one: "%SOURCE%" holds no %LIST%
exit /b 2

:missing
>&2 echo install.cmd: "%SOURCE%\%MISSING%" is missing from the package; nothing was installed
exit /b 2

:nofolder
del "%MADE%" >nul 2>&1
>&2 echo install.cmd: cannot create the folder "%TARGET%"
exit /b 2

:copyfailed
>&2 echo install.cmd: cannot copy %FAILED% to "%TARGET%"; if the agent runs, stop it first
exit /b 2

:listfailed
>&2 echo install.cmd: cannot copy %LIST% to "%TARGET%"
exit /b 2

:registry
>&2 echo install.cmd: cannot write %EVENTSOURCE%; run from an elevated prompt
exit /b 3

:notask
>&2 echo install.cmd: the scheduled task "%TASK%" could not be created
exit /b 4

:usage
>&2 echo usage: install.cmd FOLDER
>&2 echo   copies the sub-service and its tools to FOLDER, registers its Event Log source and creates the
>&2 echo   scheduled task "vlmide textfile"; run it from an elevated prompt, in the unpacked release archive
exit /b 1
