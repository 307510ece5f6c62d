@echo off
rem Installs the IDE sub-service and its tools into the folder given on the command line, from the folder this
rem script is in (the release package), and undoes nothing of a previous install: run it again to upgrade.
rem   install.cmd "C:\Program Files\Velmar\Storage Agent"
rem From an elevated prompt: it writes under HKLM and creates a task that runs as SYSTEM. It
rem   1. copies vlmide.dll, vlstrutl.dll, VLMMDISK.dll, vlmide-dump.exe and vlmide-textfile.cmd to the folder,
rem   2. registers the Event Log source "vlmide" with vlstrutl.dll of the folder as its message file,
rem   3. creates the scheduled task "vlmide textfile" that writes the metrics file every minute.
rem With /service it also installs vlmide-service.exe and registers, configures and starts the Windows service
rem "vlmide", which runs the sub-service on a server without the agent (never beside a running agent):
rem   install.cmd "C:\Program Files\Velmar\Storage Agent" /service
rem Exit status: 0 done, 1 usage, 2 a file could not be copied, 3 the registry could not be written,
rem 4 the scheduled task could not be created, 5 the service could not be registered or started.
rem uninstall.cmd undoes it.
setlocal EnableExtensions
if "%~1"=="" goto usage
set WITHSERVICE=0
if /i "%~2"=="/service" set WITHSERVICE=1
if %WITHSERVICE%==0 if not "%~2"=="" goto usage
if not "%~3"=="" goto usage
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
if %WITHSERVICE%==1 (
  call :service_stop
  if errorlevel 1 exit /b 5
)
for %%F in (vlmide.dll vlstrutl.dll VLMMDISK.dll vlmide-dump.exe vlmide-textfile.cmd) do (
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
if %WITHSERVICE%==1 (
  call :service_install
  if errorlevel 1 exit /b 5
)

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
>&2 echo usage: install.cmd FOLDER [/service]
>&2 echo   copies the sub-service and its tools to FOLDER, registers its Event Log source and creates the
>&2 echo   scheduled task "vlmide textfile"; with /service also registers and starts the Windows service
>&2 echo   vlmide (for a server without the agent); run it from an elevated prompt
exit /b 1

rem ---- The Windows service "vlmide" (install.cmd FOLDER /service) ----
rem It runs FOLDER\vlmide-service.exe as LocalSystem, starts with Windows, is restarted by the service manager
rem when its process dies, and reads its poll interval from Parameters\VLMIDE "Timeout" (written once, 60000 ms,
rem and kept on an upgrade). An upgrade keeps the registration and its folder: to move it, run the old folder's
rem uninstall.cmd first.

:service_stop
rem A running service holds vlmide.dll loaded, which Windows does not let the copies replace.
sc query vlmide >nul 2>&1
if errorlevel 1 exit /b 0
sc query vlmide | find "STOPPED" >nul || sc stop vlmide >nul 2>&1
for /l %%I in (1,1,30) do (
  sc query vlmide | find "STOPPED" >nul && goto service_stopped
  ping -n 2 127.0.0.1 >nul
)
>&2 echo install.cmd: the service vlmide did not stop within 30 s
exit /b 1
:service_stopped
rem Its process ends a moment after it has told the service manager so, and holds the DLLs until then.
for /l %%I in (1,1,30) do (
  (type nul >>"%TARGET%\vlmide.dll") 2>nul && goto service_released
  ping -n 2 127.0.0.1 >nul
)
>&2 echo install.cmd: the stopped service vlmide still holds "%TARGET%\vlmide.dll"
exit /b 1
:service_released
echo stopped the service vlmide for the upgrade
exit /b 0

:service_install
set "PARAMETERS=HKLM\SYSTEM\CurrentControlSet\Services\vlmide\Parameters"
if not exist "%SOURCE%\vlmide-service.exe" (
  >&2 echo install.cmd: "%SOURCE%\vlmide-service.exe" is missing from the package
  exit /b 5
)
copy /y "%SOURCE%\vlmide-service.exe" "%TARGET%\vlmide-service.exe" >nul
if errorlevel 1 (
  >&2 echo install.cmd: cannot copy vlmide-service.exe to "%TARGET%"
  exit /b 5
)
echo installed %TARGET%\vlmide-service.exe
sc query vlmide >nul 2>&1
if not errorlevel 1 goto service_configure
sc create vlmide binpath= "\"%TARGET%\vlmide-service.exe\"" type= own start= auto obj= LocalSystem displayname= "vlmide IDE sub-service" >nul
if errorlevel 1 (
  >&2 echo install.cmd: the service vlmide could not be created
  exit /b 5
)
echo created the service vlmide: %TARGET%\vlmide-service.exe, automatic start, as LocalSystem
:service_configure
sc description vlmide "Publishes the inventory and health of the IDE/SATA controllers, disks and RAID sets under HKLM\SYSTEM\VelmarStorage\Ide (vlmide.dll, on a server without the storage agent)" >nul
if errorlevel 1 (
  >&2 echo install.cmd: the description of the service vlmide could not be set
  exit /b 5
)
sc failure vlmide reset= 86400 actions= restart/60000/restart/60000/restart/300000 >nul
if errorlevel 1 (
  >&2 echo install.cmd: the failure actions of the service vlmide could not be set
  exit /b 5
)
echo the service vlmide is restarted 1 min after its process ends, twice, then after 5 min
reg query "%PARAMETERS%\VLMIDE" /v Timeout >nul 2>&1
if errorlevel 1 reg add "%PARAMETERS%\VLMIDE" /v Timeout /t REG_DWORD /d 60000 /f >nul
if errorlevel 1 (
  >&2 echo install.cmd: cannot write %PARAMETERS%; run from an elevated prompt
  exit /b 5
)
sc start vlmide >nul
if errorlevel 1 (
  >&2 echo install.cmd: the service vlmide could not be started
  exit /b 5
)
echo started the service vlmide; it reports why it stops in the Application log, source vlmide
exit /b 0
