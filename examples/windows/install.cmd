@echo off
rem Installs the IDE sub-service and its tools into the folder given on the command line, from the folder this
rem script is in (the release package), and undoes nothing of a previous install: run it again to upgrade.
rem   install.cmd "C:\Program Files\Velmar\Storage Agent"
rem From an elevated prompt: it writes under HKLM and creates a task that runs as SYSTEM. It
rem   1. copies vlmide.dll, vlstrutl.dll, VLMMDISK.dll, vlmide-dump.exe, vlmide-capture.exe and vlmide-textfile.cmd to the folder,
rem   2. registers the Event Log source "vlmide" with vlstrutl.dll of the folder as its message file,
rem   3. creates the scheduled task "vlmide textfile" that writes the metrics file every minute.
rem Exit status: 0 done, 1 usage, 2 a file could not be copied, 3 the registry could not be written,
rem 4 the scheduled task could not be created. uninstall.cmd undoes it.
setlocal EnableExtensions
if "%~1"=="" goto usage
if not "%~2"=="" goto usage
set "TARGET=%~f1"
set "SOURCE=%~dp0"
set "SOURCE=%SOURCE:~0,-1%"
set "EVENTSOURCE=HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\vlmide"
set "TASK=vlmide textfile"

if not exist "%TARGET%\" mkdir "%TARGET%"
if not exist "%TARGET%\" (
  >&2 echo install.cmd: cannot create the folder "%TARGET%"
  exit /b 2
)
for %%F in (vlmide.dll vlstrutl.dll VLMMDISK.dll vlmide-dump.exe vlmide-capture.exe vlmide-textfile.cmd) do (
  if not exist "%SOURCE%\%%F" (
    >&2 echo install.cmd: "%SOURCE%\%%F" is missing from the package
    exit /b 2
  )
  copy /y "%SOURCE%\%%F" "%TARGET%\%%F" >nul
  if errorlevel 1 (
    >&2 echo install.cmd: cannot copy %%F to "%TARGET%"; if the agent runs, stop it first
    exit /b 2
  )
  echo installed %TARGET%\%%F
)

reg add "%EVENTSOURCE%" /v EventMessageFile /t REG_EXPAND_SZ /d "%TARGET%\vlstrutl.dll" /f >nul
if errorlevel 1 goto registry
reg add "%EVENTSOURCE%" /v TypesSupported /t REG_DWORD /d 7 /f >nul
if errorlevel 1 goto registry
echo registered the Event Log source vlmide: %TARGET%\vlstrutl.dll

schtasks /create /tn "%TASK%" /sc minute /mo 1 /ru SYSTEM /tr "\"%TARGET%\vlmide-textfile.cmd\"" /f >nul
if errorlevel 1 (
  >&2 echo install.cmd: the scheduled task "%TASK%" could not be created
  exit /b 4
)
echo created the scheduled task "%TASK%": every minute, as SYSTEM
exit /b 0

:registry
>&2 echo install.cmd: cannot write %EVENTSOURCE%; run from an elevated prompt
exit /b 3

:usage
>&2 echo usage: install.cmd FOLDER
>&2 echo   copies the sub-service and its tools to FOLDER, registers its Event Log source and creates the
>&2 echo   scheduled task "vlmide textfile"; run it from an elevated prompt
exit /b 1
