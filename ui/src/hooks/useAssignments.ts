// The contractor's assignment list, fetched from the service by the screen
// that uses it (each screen fetches for itself). A lasting 401 signs out.
import { useCallback, useEffect, useState } from "react";
import { apiGet, RePairRequiredError } from "../lib/api";
import { readAssignments } from "../lib/assignmentList";
import { errorMessage } from "../lib/errors";
import type { Assignment } from "../lib/records";
import { useAuth } from "../state/auth";

export const ASSIGNMENTS_PATH = "/v2/contractor/assignments";

export interface AssignmentsState {
  assignments: Assignment[];
  loading: boolean;
  error: string;
  refetch: () => Promise<void>;
}

export function useAssignments(): AssignmentsState {
  const { endPairing } = useAuth();
  const [assignments, setAssignments] = useState<Assignment[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState("");

  const refetch = useCallback(async () => {
    setLoading(true);
    try {
      setAssignments(readAssignments(await apiGet<unknown>(ASSIGNMENTS_PATH)));
      setError("");
    } catch (e) {
      if (e instanceof RePairRequiredError) await endPairing();
      else setError(errorMessage(e));
    } finally {
      setLoading(false);
    }
  }, [endPairing]);

  useEffect(() => {
    void refetch();
    // Once per mount; later fetches come from `refetch`.
  }, []);

  return { assignments, loading, error, refetch };
}
