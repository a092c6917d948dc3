import { useTranslation } from 'react-i18next';
import { describeError } from '../errors.js';
import { ErrorText, ExternalLink, Log, Progress } from './common.jsx';

export default function SelectionsCard({ manage }) {
  const { t } = useTranslation();
  const {
    activeGalleryId,
    activeGalleryName,
    activeGalleryUrl,
    selectionSourceFolder,
    selections,
    selectionsLoading,
    selectionsError,
    exportFolder,
    exportStatus,
    exportProgress,
    exportLog,
    exportError,
  } = manage;
  const hasActive = activeGalleryId != null;

  return (
    <section className="card">
      <h2>{t('selections.sectionTitle')}</h2>
      {activeGalleryName && (
        <p className="hint" data-testid="active-gallery">
          {t('selections.activeGallery', { name: activeGalleryName })}
          {activeGalleryUrl && (
            <>
              {' — '}
              <ExternalLink url={activeGalleryUrl} data-testid="active-gallery-url" />
            </>
          )}
        </p>
      )}
      {hasActive && (
        <div className="row">
          <button type="button" data-testid="selections-pick-source" onClick={manage.pickSelectionSource}>
            {t('selections.pickSource')}
          </button>
          <span className="path" data-testid="selections-source-path">
            {selectionSourceFolder ?? t('folders.noneChosen')}
          </span>
        </div>
      )}
      <div className="row">
        <button
          type="button"
          data-testid="selections-refresh"
          disabled={!hasActive || selectionsLoading}
          onClick={manage.loadSelections}
        >
          {selectionsLoading ? t('selections.refreshing') : t('selections.refresh')}
        </button>
        {selections && (
          <span className="hint" data-testid="selections-count">
            {t('selections.count', { count: selections.length })}
          </span>
        )}
      </div>
      {selectionsError && (
        <ErrorText data-testid="selections-error">{describeError(t, selectionsError)}</ErrorText>
      )}
      {selections && selections.length > 0 && (
        <>
          <div className="row">
            <button type="button" data-testid="pick-export-folder" onClick={manage.pickExportFolder}>
              {t('selections.pickOutput')}
            </button>
            <span className="path" data-testid="export-folder-path">
              {exportFolder ?? t('folders.noneChosen')}
            </span>
          </div>
          <button
            type="button"
            className="primary"
            data-testid="export"
            disabled={!manage.exportEnabled}
            onClick={manage.runExport}
          >
            {exportStatus === 'running' ? t('selections.running') : t('selections.run')}
          </button>
          {exportStatus !== 'idle' && (
            <Progress
              data-testid="export-progress"
              done={exportProgress.done}
              total={exportProgress.total}
              label={t('common.progressCount', exportProgress)}
            />
          )}
          {exportError && <ErrorText data-testid="export-error">{describeError(t, exportError)}</ErrorText>}
          {exportLog.length > 0 && <Log data-testid="export-log" lines={exportLog} />}
        </>
      )}
    </section>
  );
}
