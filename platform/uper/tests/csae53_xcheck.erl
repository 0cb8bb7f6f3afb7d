%% Batch cross-check of CSAE 53 UPER encodings with the Erlang/OTP ASN.1 codec.
%% Run: erl -noshell -pa DIR -run csae53_xcheck main IN OUT -s init stop
%% Each input line is one request, answered by one output line:
%%   rt HEX        -> "ok HEX2" (decoded and encoded again) | "error REASON"
%%   dump HEX      -> "ok TEXT" (the BSM's fields as bsm_dump.c writes them) | "error REASON"
%%   gen N SEED    -> N lines "HEX TEXT": random valid BSMs encoded here
-module(csae53_xcheck).
-export([main/1]).
-include("CSAE53.hrl").

main([In, Out]) ->
    {ok, Data} = file:read_file(In),
    Lines = [L || L <- binary:split(Data, <<"\n">>, [global]), L =/= <<>>],
    Answers = lists:flatmap(fun request/1, Lines),
    ok = file:write_file(Out, [[A, $\n] || A <- Answers]).

request(Line) ->
    case binary:split(Line, <<" ">>, [global]) of
        [<<"rt">>, Hex] -> [guard(fun() -> rt(Hex) end)];
        [<<"dump">>, Hex] -> [guard(fun() -> dump_hex(Hex) end)];
        [<<"gen">>, N, Seed] ->
            rand:seed(exsss, binary_to_integer(Seed)),
            [gen_one() || _ <- lists:seq(1, binary_to_integer(N))];
        _ -> [<<"error bad request">>]
    end.

guard(F) ->
    try F() of
        R -> R
    catch C:E -> iolist_to_binary(io_lib:format("error ~p:~p", [C, E]))
    end.

decode(Hex) ->
    {ok, V} = 'CSAE53':decode('MessageFrame', binary:decode_hex(Hex)),
    V.

rt(Hex) ->
    {ok, E} = 'CSAE53':encode('MessageFrame', decode(Hex)),
    <<"ok ", (hex(E))/binary>>.

dump_hex(Hex) ->
    iolist_to_binary(["ok ", dump(decode(Hex))]).

gen_one() ->
    V = {bsmFrame, random_bsm()},
    {ok, E} = 'CSAE53':encode('MessageFrame', V),
    %% the text is taken from the decoded value, as a receiver sees it
    {ok, D} = 'CSAE53':decode('MessageFrame', E),
    iolist_to_binary([hex(E), " ", dump(D)]).

%% --- random values within the constraints -------------------------------------------------

r(Lo, Hi) -> Lo + rand:uniform(Hi - Lo + 1) - 1.
maybe(F) -> case rand:uniform(3) of 1 -> asn1_NOVALUE; _ -> F() end.
pick(L) -> lists:nth(rand:uniform(length(L)), L).
bits(N) -> << <<(rand:uniform(2) - 1):1>> || _ <- lists:seq(1, N) >>.

random_bsm() ->
    #'BasicSafetyMessage'{
       msgCnt = r(0, 127),
       id = crypto_free_bytes(8),
       secMark = r(0, 65535),
       timeConfidence = maybe(fun() -> pick([unavailable, 'time-100-000', 'time-000-001']) end),
       pos = #'Position3D'{lat = r(-900000000, 900000001), long = r(-1799999999, 1800000001),
                           elevation = maybe(fun() -> r(-4096, 61439) end)},
       posAccuracy = maybe(fun() -> #'PositionalAccuracy'{semiMajor = r(0, 255),
                                                          semiMinor = r(0, 255),
                                                          orientation = r(0, 65535)} end),
       posConfidence = maybe(fun() -> pcf() end),
       transmission = pick([neutral, park, forwardGears, reverseGears, unavailable]),
       speed = r(0, 8191),
       heading = r(0, 28800),
       angle = maybe(fun() -> r(-126, 127) end),
       motionCfd = maybe(fun() -> #'MotionConfidenceSet'{
                                     speedCfd = maybe(fun() -> pick([unavailable, 'prec1ms', 'prec0-01ms']) end),
                                     headingCfd = maybe(fun() -> pick([unavailable, 'prec10deg', 'prec0-01deg', 'prec0-0125deg']) end),
                                     steerCfd = maybe(fun() -> pick([unavailable, 'prec2deg', 'prec0-02deg']) end)} end),
       accelSet = #'AccelerationSet4Way'{long = r(-2000, 2001), lat = r(-2000, 2001),
                                         vert = r(-127, 127), yaw = r(-32767, 32767)},
       brakes = #'BrakeSystemStatus'{
                   brakePadel = maybe(fun() -> pick([unavailable, off, on]) end),
                   wheelBrakes = maybe(fun() -> bits(5) end),
                   traction = maybe(fun() -> pick([unavailable, off, on, engaged]) end),
                   abs = maybe(fun() -> pick([unavailable, off, on, engaged]) end),
                   scs = maybe(fun() -> pick([unavailable, off, on, engaged]) end),
                   brakeBoost = maybe(fun() -> pick([unavailable, off, on]) end),
                   auxBrakes = maybe(fun() -> pick([unavailable, off, on, reserved]) end)},
       size = #'VehicleSize'{width = r(0, 1023), length = r(0, 4095),
                             height = maybe(fun() -> r(0, 127) end)},
       vehicleClass = #'VehicleClassification'{classification = r(0, 255),
                                               fuelType = maybe(fun() -> r(0, 15) end)},
       safetyExt = maybe(fun() -> safety_ext() end),
       emergencyExt = maybe(fun() -> #'VehicleEmergencyExtensions'{
                                        responseType = maybe(fun() -> pick([notInUseOrNotEquipped, emergency, slowMoving]) end),
                                        sirenUse = maybe(fun() -> pick([unavailable, notInUse, inUse, reserved]) end),
                                        lightsUse = maybe(fun() -> pick([unavailable, notInUse, inUse, freqStops]) end)} end)}.

crypto_free_bytes(N) -> << <<(rand:uniform(256) - 1)>> || _ <- lists:seq(1, N) >>.

pcf() ->
    #'PositionConfidenceSet'{pos = pick([unavailable, a500m, a1cm]),
                             elevation = maybe(fun() -> pick([unavailable, 'elev-500-00', 'elev-000-01']) end)}.

safety_ext() ->
    #'VehicleSafetyExtensions'{
       events = maybe(fun() -> bits(13) end),
       pathHistory = maybe(fun() -> path_history() end),
       pathPrediction = maybe(fun() -> #'PathPrediction'{radiusOfCurve = r(-32767, 32767),
                                                          confidence = r(0, 200)} end),
       lights = maybe(fun() -> bits(9) end)}.

path_history() ->
    #'PathHistory'{currGNSSstatus = maybe(fun() -> bits(8) end),
                   crumbData = [crumb() || _ <- lists:seq(1, r(1, 23))]}.

crumb() ->
    LL = case r(1, 7) of
             1 -> {'position-LL1', #'Position-LL-24B'{lon = r(-2048, 2047), lat = r(-2048, 2047)}};
             2 -> {'position-LL2', #'Position-LL-28B'{lon = r(-8192, 8191), lat = r(-8192, 8191)}};
             3 -> {'position-LL3', #'Position-LL-32B'{lon = r(-32768, 32767), lat = r(-32768, 32767)}};
             4 -> {'position-LL4', #'Position-LL-36B'{lon = r(-131072, 131071), lat = r(-131072, 131071)}};
             5 -> {'position-LL5', #'Position-LL-44B'{lon = r(-2097152, 2097151), lat = r(-2097152, 2097151)}};
             6 -> {'position-LL6', #'Position-LL-48B'{lon = r(-8388608, 8388607), lat = r(-8388608, 8388607)}};
             7 -> {'position-LatLon', #'Position-LLmD-64b'{lon = r(-1799999999, 1800000001), lat = r(-900000000, 900000001)}}
         end,
    V = maybe(fun() -> pick([{offset1, r(-64, 63)}, {offset3, r(-256, 255)},
                             {offset6, r(-2048, 2047)}, {elevation, r(-4096, 61439)}]) end),
    #'PathHistoryPoint'{llvOffset = #'PositionOffsetLLV'{offsetLL = LL, offsetV = V},
                        timeOffset = r(1, 65535),
                        speed = maybe(fun() -> r(0, 8191) end),
                        posAccuracy = maybe(fun() -> pcf() end),
                        heading = maybe(fun() -> r(0, 240) end)}.

%% --- the text of bsm_dump.c ------------------------------------------------------------------

dump({bsmFrame, B}) ->
    #'BasicSafetyMessage'{msgCnt = Cnt, id = Id, secMark = Sec, timeConfidence = Tc,
                          pos = #'Position3D'{lat = Lat, long = Lon, elevation = El},
                          posAccuracy = Acc, posConfidence = Pcf, transmission = Tr,
                          speed = Spd, heading = Hdg, angle = Ang, motionCfd = Mcfd,
                          accelSet = #'AccelerationSet4Way'{long = ALo, lat = ALa, vert = AV, yaw = AY},
                          brakes = Br, size = #'VehicleSize'{width = W, length = L, height = H},
                          vehicleClass = #'VehicleClassification'{classification = Cls, fuelType = Fuel},
                          safetyExt = Ext, emergencyExt = Em} = B,
    io_lib:format("cnt=~b id=~s sec=~b tc=~s pos=~b,~b,~s acc=~s pcf=~s tr=~s spd=~b hdg=~b ang=~s "
                  "mcfd=~s accel=~b,~b,~b,~b brk=~s size=~b,~b,~s cls=~b,~s ext=~s em=~s",
                  [Cnt, hex(Id), Sec, o(Tc), Lat, Lon, o(El), acc(Acc),
                   pcf_text(Pcf), o(Tr), Spd, Hdg, o(Ang), mcfd(Mcfd), ALo, ALa, AV, AY,
                   brakes(Br), W, L, o(H), Cls, o(Fuel), ext(Ext), em(Em)]);
dump(_) -> "not-bsm".

o(asn1_NOVALUE) -> "-";
o(I) when is_integer(I) -> integer_to_list(I);
o(A) when is_atom(A) -> atom_to_list(A).

acc(asn1_NOVALUE) -> "-";
acc(#'PositionalAccuracy'{semiMajor = A, semiMinor = B, orientation = C}) ->
    io_lib:format("~b,~b,~b", [A, B, C]).

pcf_text(asn1_NOVALUE) -> "-";
pcf_text(#'PositionConfidenceSet'{pos = P, elevation = E}) -> [o(P), ",", o(E)].

mcfd(asn1_NOVALUE) -> "-";
mcfd(#'MotionConfidenceSet'{speedCfd = S, headingCfd = H, steerCfd = St}) ->
    [o(S), ",", o(H), ",", o(St)].

brakes(#'BrakeSystemStatus'{brakePadel = P, wheelBrakes = W, traction = T, abs = A, scs = S,
                            brakeBoost = B, auxBrakes = X}) ->
    lists:join(",", [o(P), bits_text(W), o(T), o(A), o(S), o(B), o(X)]).

ext(asn1_NOVALUE) -> "-";
ext(#'VehicleSafetyExtensions'{events = Ev, pathHistory = Ph, pathPrediction = Pp, lights = Lt}) ->
    ["ev:", bits_text(Ev), "/ph:", ph(Ph), "/pp:", pp(Pp), "/lt:", bits_text(Lt)].

pp(asn1_NOVALUE) -> "-";
pp(#'PathPrediction'{radiusOfCurve = R, confidence = C}) -> io_lib:format("~b,~b", [R, C]).

ph(asn1_NOVALUE) -> "-";
ph(#'PathHistory'{initialPosition = Ip, currGNSSstatus = G, crumbData = Cs}) ->
    [case Ip of asn1_NOVALUE -> "-"; _ -> "ip" end, ";", bits_text(G), ";",
     integer_to_list(length(Cs)), [[";", crumb_text(C)] || C <- Cs]].

crumb_text(#'PathHistoryPoint'{llvOffset = #'PositionOffsetLLV'{offsetLL = {Alt, {_, Lon, Lat}}, offsetV = V},
                               timeOffset = T, speed = S, posAccuracy = A, heading = H}) ->
    Kind = case Alt of
               'position-LatLon' -> "LatLon";
               _ -> "LL" ++ [lists:last(atom_to_list(Alt))]
           end,
    Vt = case V of asn1_NOVALUE -> "-"; {VA, VV} -> io_lib:format("~s:~b", [VA, VV]) end,
    io_lib:format("~s(~b,~b)~s/~b/~s/~s/~s", [Kind, Lon, Lat, Vt, T, o(S), pcf_text(A), o(H)]).

em(asn1_NOVALUE) -> "-";
em(#'VehicleEmergencyExtensions'{responseType = R, sirenUse = S, lightsUse = L}) ->
    [o(R), ",", o(S), ",", o(L)].

%% Named bits of the BSM's bit strings (names are unique within these four types).
bit_index(N) ->
    Names = [{unavailable, 0}, {leftFront, 1}, {leftRear, 2}, {rightFront, 3}, {rightRear, 4},
             {isHealthy, 1}, {isMonitored, 2}, {baseStationType, 3}, {aPDOPofUnder5, 4},
             {inViewOfUnder5, 5}, {localCorrectionsPresent, 6}, {networkCorrectionsPresent, 7},
             {eventHazardLights, 0}, {eventStopLineViolation, 1}, {eventABSactivated, 2},
             {eventTractionControlLoss, 3}, {eventStabilityControlactivated, 4},
             {eventHazardousMaterials, 5}, {eventReserved1, 6}, {eventHardBraking, 7},
             {eventLightsChanged, 8}, {eventWipersChanged, 9}, {eventFlatTire, 10},
             {eventDisabledVehicle, 11}, {eventAirBagDeployment, 12},
             {lowBeamHeadlightsOn, 0}, {highBeamHeadlightsOn, 1}, {leftTurnSignalOn, 2},
             {rightTurnSignalOn, 3}, {hazardSignalOn, 4}, {automaticLightControlOn, 5},
             {daytimeRunningLightsOn, 6}, {fogLightOn, 7}, {parkingLightsOn, 8}],
    {N, I} = lists:keyfind(N, 1, Names),
    I.

bits_text(asn1_NOVALUE) -> "-";
bits_text(Bs) when is_bitstring(Bs) ->
    Set = [I || {I, 1} <- lists:zip(lists:seq(0, bit_size(Bs) - 1), [X || <<X:1>> <= Bs])],
    bits_join(Set);
bits_text(L) when is_list(L) ->
    bits_join(lists:sort([case E of {bit, I} -> I; A -> bit_index(A) end || E <- L])).

bits_join(Set) -> ["b", lists:join(".", [integer_to_list(I) || I <- Set])].

hex(B) -> string:lowercase(binary:encode_hex(B)).
