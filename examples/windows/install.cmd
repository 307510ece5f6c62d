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
rem With /service it also registers, configures and starts the Windows service "vlmide" (vlmide-service.exe of the
rem folder), which runs the sub-service on a server without the agent (never beside a running agent):
rem   install.cmd "C:\Program Files\Velmar\Storage Agent" /service
rem Exit status: 0 done, 1 usage, 2 a file could not be copied (or this is not the archive's folder), 3 the
rem registry could not be written, 4 the scheduled task could not be created, 5 the service could not be stopped
rem for the upgrade, registered or started. uninstall.cmd undoes it.
rem Under Wine's cmd a goto or an exit /b inside a for loop does not end the loop, so the loops only set flags and
rem call subroutines, and no parenthesised block expands a path (a ")" in it would end the block).
setlocal EnableExtensions
if "%~1"=="" goto usage
set WITHSERVICE=0
if /i "%~2"=="/service" set WITHSERVICE=1
if %WITHSERVICE%==0 if not "%~2"=="" goto usage
if not "%~3"=="" goto usage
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
if %WITHSERVICE%==1 call :check_one vlmide-service.exe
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
if %WITHSERVICE%==0 goto copy_files
call :service_stop
if errorlevel 1 exit /b 5

:copy_files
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
if %WITHSERVICE%==0 goto create_task
call :service_install
if errorlevel 1 exit /b 5

:create_task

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
>&2 echo usage: install.cmd FOLDER [/service]
>&2 echo   copies the sub-service and its tools to FOLDER, registers its Event Log source and creates the
>&2 echo   scheduled task "vlmide textfile"; with /service also registers and starts the Windows service
>&2 echo   vlmide (for a server without the agent); run it from an elevated prompt, in the unpacked release archive
exit /b 1

rem ---- The Windows service "vlmide" (install.cmd FOLDER /service) ----
rem It runs FOLDER\vlmide-service.exe (copied with the listed files) as LocalSystem, starts with Windows, is
rem restarted by the service manager when its process dies, and reads its poll interval from Parameters\VLMIDE
rem "Timeout" (written once, 60000 ms, and kept on an upgrade). An upgrade keeps the registration and its folder: to
rem move it, run the old folder's uninstall.cmd first.

:service_stop
rem A running service holds vlmide.dll loaded, which Windows does not let the copies replace.
sc query vlmide >nul 2>&1
if errorlevel 1 exit /b 0
sc query vlmide | find "STOPPED" >nul || sc stop vlmide >nul 2>&1
set "SERVICESTOPPED="
for /l %%I in (1,1,30) do call :service_wait_stopped
if not defined SERVICESTOPPED goto service_stop_timeout
rem Its process ends a moment after it has told the service manager so, and holds the DLLs until then.
set "RELEASED="
if not exist "%TARGET%\vlmide.dll" set RELEASED=1
for /l %%I in (1,1,30) do call :service_wait_released
if not defined RELEASED goto service_still_holds
echo stopped the service vlmide for the upgrade
exit /b 0
:service_stop_timeout
>&2 echo install.cmd: the service vlmide did not stop within 30 s
exit /b 1
:service_still_holds
>&2 echo install.cmd: the stopped service vlmide still holds "%TARGET%\vlmide.dll"
exit /b 1

:service_wait_stopped
if defined SERVICESTOPPED exit /b 0
sc query vlmide | find "STOPPED" >nul && set SERVICESTOPPED=1
if not defined SERVICESTOPPED ping -n 2 127.0.0.1 >nul
exit /b 0

:service_wait_released
if defined RELEASED exit /b 0
call :service_open_dll 2>nul
if not defined RELEASED ping -n 2 127.0.0.1 >nul
exit /b 0
:service_open_dll
type nul >>"%TARGET%\vlmide.dll" && set RELEASED=1
exit /b 0

:service_install
set "PARAMETERS=HKLM\SYSTEM\CurrentControlSet\Services\vlmide\Parameters"
sc query vlmide >nul 2>&1
if not errorlevel 1 goto service_configure
sc create vlmide binpath= "\"%TARGET%\vlmide-service.exe\"" type= own start= auto obj= LocalSystem displayname= "vlmide IDE sub-service" >nul
if errorlevel 1 goto service_not_created
echo created the service vlmide: %TARGET%\vlmide-service.exe, automatic start, as LocalSystem
:service_configure
sc description vlmide "Publishes the inventory and health of the IDE/SATA controllers, disks and RAID sets under HKLM\SYSTEM\VelmarStorage\Ide (vlmide.dll, on a server without the storage agent)" >nul
if errorlevel 1 goto service_no_description
sc failure vlmide reset= 86400 actions= restart/60000/restart/60000/restart/300000 >nul
if errorlevel 1 goto service_no_failure_actions
echo the service vlmide is restarted 1 min after its process ends, twice, then after 5 min
reg query "%PARAMETERS%\VLMIDE" /v Timeout >nul 2>&1
if errorlevel 1 reg add "%PARAMETERS%\VLMIDE" /v Timeout /t REG_DWORD /d 60000 /f >nul
if errorlevel 1 goto service_no_parameters
sc start vlmide >nul
if errorlevel 1 goto service_not_started
echo started the service vlmide; it reports why it stops in the Application log, source vlmide
exit /b 0
:service_not_created
>&2 echo install.cmd: the service vlmide could not be created
exit /b 1
:service_no_description
>&2 echo install.cmd: the description of the service vlmide could not be set
exit /b 1
:service_no_failure_actions
>&2 echo install.cmd: the failure actions of the service vlmide could not be set
exit /b 1
:service_no_parameters
>&2 echo install.cmd: cannot write %PARAMETERS%; run from an elevated prompt
exit /b 1
:service_not_started
>&2 echo install.cmd: the service vlmide could not be started
exit /b 1
